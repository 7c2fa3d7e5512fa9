import { flushPromises } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { useReportBugPanel } from '../composables/useReportBugPanel'
import { mountAppForEachTest, navButton } from '../testing/mountApp'
import { homePageUrl, trackerPageUrl } from '../settings'

const page = mountAppForEachTest()

describe('Nav', () => {
  it('shows the logo, the brand and the three buttons in order', () => {
    const img = page.app.get('#nav img')
    expect(img.attributes()).toMatchObject({ alt: 'Kelvora Tracker', width: '64', height: '64' })
    expect(img.attributes('src')).toMatch(/kelvora.*\.png$/)
    const heading = page.app.get('#nav h1')
    expect(heading.get('.text-primary').text()).toBe('Kelvora')
    expect(heading.element.textContent?.trim()).toBe('Kelvora Network')
    expect(heading.find('br').exists()).toBe(true)
    expect(page.app.findAll('#nav li button').map((b) => b.text())).toEqual(['Home', 'Tracker', 'Report a bug'])
  })

  it.each([
    { label: 'Home', url: homePageUrl },
    { label: 'Tracker', url: trackerPageUrl },
  ])('$label opens $url in the browser and the window keeps its page', async ({ label, url }) => {
    const before = window.location.href
    await navButton(page.app, label).trigger('click')
    await flushPromises()
    expect(page.fake.opened).toEqual([url])
    expect(window.location.href).toBe(before)
    expect(page.app.find('#report-bug').exists()).toBe(false)
  })

  it('logs a page the shell could not open', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    page.fake.bridge.open = () => Promise.reject('no browser')
    await navButton(page.app, 'Home').trigger('click')
    await flushPromises()
    expect(logged.mock.calls.some((args) => args.includes('no browser'))).toBe(true)
  })

  it('Report a bug opens the panel, highlights itself, and a second press closes it and discards the texts', async () => {
    const label = () => navButton(page.app, 'Report a bug').get('span span')
    expect(label().classes()).not.toContain('text-primary')

    await navButton(page.app, 'Report a bug').trigger('click')
    expect(page.app.find('#report-bug').exists()).toBe(true)
    expect(label().classes()).toContain('text-primary')
    await page.app.get('#report-bug input#name').setValue('Ann')
    await page.app.get('#report-bug textarea#description').setValue('It crashes')

    await navButton(page.app, 'Report a bug').trigger('click')
    expect(page.app.find('#report-bug').exists()).toBe(false)
    expect(label().classes()).not.toContain('text-primary')

    await navButton(page.app, 'Report a bug').trigger('click')
    expect((page.app.get('#report-bug input#name').element as HTMLInputElement).value).toBe('')
    expect((page.app.get('#report-bug textarea#description').element as HTMLTextAreaElement).value).toBe('')
    expect(page.fake.commands()).not.toContain('report_bug')
  })

  it('Cancel closes the panel without sending', async () => {
    await navButton(page.app, 'Report a bug').trigger('click')
    await page.app.get('#report-bug input#name').setValue('Ann')
    await page.app.get('#cancel-bug-report').trigger('click')
    expect(page.app.find('#report-bug').exists()).toBe(false)
    expect(useReportBugPanel().show.value).toBe(false)
    expect(page.fake.commands()).not.toContain('report_bug')
  })
})
