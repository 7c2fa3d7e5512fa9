import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useReportBugPanel } from '../composables/useReportBugPanel'
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge'
import { mountApp } from '../testing/mountApp'
import { homePageUrl, trackerPageUrl } from '../settings'

let app: VueWrapper
let fake: FakeBridge

beforeEach(async () => {
  fake = installFakeBridge()
  ;({ wrapper: app } = await mountApp('/index.html', fake))
})

afterEach(() => {
  app.unmount()
  useReportBugPanel().show.value = false
  vi.restoreAllMocks()
})

function navButton(text: string) {
  const button = app.findAll('#nav button').find((b) => b.text() === text)
  if (!button) throw new Error(`no navigation button ${text}`)
  return button
}

describe('Nav', () => {
  it('shows the logo, the brand and the three buttons in order', () => {
    const img = app.get('#nav img')
    expect(img.attributes()).toMatchObject({ alt: 'Kelvora Tracker', width: '64', height: '64' })
    expect(img.attributes('src')).toMatch(/kelvora.*\.png$/)
    const heading = app.get('#nav h1')
    expect(heading.get('.text-primary').text()).toBe('Kelvora')
    expect(heading.element.textContent?.trim()).toBe('Kelvora Network')
    expect(heading.find('br').exists()).toBe(true)
    expect(app.findAll('#nav li button').map((b) => b.text())).toEqual(['Home', 'Tracker', 'Report a bug'])
  })

  it.each([
    { label: 'Home', url: homePageUrl },
    { label: 'Tracker', url: trackerPageUrl },
  ])('$label opens $url in the browser and the window keeps its page', async ({ label, url }) => {
    const before = window.location.href
    await navButton(label).trigger('click')
    await flushPromises()
    expect(fake.opened).toEqual([url])
    expect(window.location.href).toBe(before)
    expect(app.find('#report-bug').exists()).toBe(false)
  })

  it('logs a page the shell could not open', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.bridge.open = () => Promise.reject('no browser')
    await navButton('Home').trigger('click')
    await flushPromises()
    expect(logged.mock.calls.some((args) => args.includes('no browser'))).toBe(true)
  })

  it('Report a bug opens the panel, highlights itself, and a second press closes it and discards the texts', async () => {
    const label = () => navButton('Report a bug').get('span span')
    expect(label().classes()).not.toContain('text-primary')

    await navButton('Report a bug').trigger('click')
    expect(app.find('#report-bug').exists()).toBe(true)
    expect(label().classes()).toContain('text-primary')
    await app.get('#report-bug input#name').setValue('Ann')
    await app.get('#report-bug textarea#description').setValue('It crashes')

    await navButton('Report a bug').trigger('click')
    expect(app.find('#report-bug').exists()).toBe(false)
    expect(label().classes()).not.toContain('text-primary')

    await navButton('Report a bug').trigger('click')
    expect((app.get('#report-bug input#name').element as HTMLInputElement).value).toBe('')
    expect((app.get('#report-bug textarea#description').element as HTMLTextAreaElement).value).toBe('')
    expect(fake.commands()).not.toContain('report_bug')
  })

  it('Cancel closes the panel without sending', async () => {
    await navButton('Report a bug').trigger('click')
    await app.get('#report-bug input#name').setValue('Ann')
    await app.get('#cancel-bug-report').trigger('click')
    expect(app.find('#report-bug').exists()).toBe(false)
    expect(useReportBugPanel().show.value).toBe(false)
    expect(fake.commands()).not.toContain('report_bug')
  })
})
