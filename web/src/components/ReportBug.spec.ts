import { flushPromises } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { useReportBugPanel } from '../composables/useReportBugPanel'
import { deferred } from '../testing/fakeBridge'
import { mountAppForEachTest, navButton } from '../testing/mountApp'

const page = mountAppForEachTest()

async function openPanel() {
  await navButton(page.app, 'Report a bug').trigger('click')
  return page.app.get('#report-bug')
}

async function fill(name: string, description: string) {
  await page.app.get('#report-bug input#name').setValue(name)
  await page.app.get('#report-bug textarea#description').setValue(description)
}

const sendButton = () => page.app.get('#send-bug-report')

function toasts(type: 'success' | 'error') {
  return page.app.findAll(`.vue-notification.${type} .notification-content`).map((t) => t.text())
}

function reports() {
  return page.fake.calls.filter((c) => c.cmd === 'report_bug').map((c) => c.args)
}

describe('ReportBug', () => {
  it('opens with the empty form and the send button disabled', async () => {
    const panel = await openPanel()
    expect(panel.get('h2').text()).toBe('Report a Bug')
    expect(panel.get('label[for="name"]').text()).toBe('Name')
    expect(panel.get('input#name').attributes('placeholder')).toBe('Your Name')
    expect(panel.get('textarea#description').attributes()).toMatchObject({
      rows: '8',
      placeholder: "What's the bug? What did you expect?",
    })
    expect(sendButton().text()).toBe('Send Bug Report')
    expect(sendButton().attributes('disabled')).toBeDefined()
    expect(panel.get('#cancel-bug-report').text()).toBe('Cancel')
  })

  it.each([
    { name: '', description: 'It crashes', disabled: true },
    { name: '   ', description: 'It crashes', disabled: true },
    { name: 'Ann', description: '', disabled: true },
    { name: 'Ann', description: ' \n\t ', disabled: true },
    { name: ' \t', description: '  ', disabled: true },
    { name: ' A ', description: ' x ', disabled: false },
  ])('send is disabled=$disabled for name $name and description $description', async (c) => {
    page.fake.handle('report_bug', () => null)
    await openPanel()
    await fill(c.name, c.description)
    expect(sendButton().attributes('disabled') !== undefined).toBe(c.disabled)
    await sendButton().trigger('click')
    await flushPromises()
    expect(reports()).toHaveLength(c.disabled ? 0 : 1)
  })

  it('sends the texts as typed, blanks included', async () => {
    page.fake.handle('report_bug', () => null)
    await openPanel()
    await fill(' Ann Smith ', '  The window\n stays blank  ')
    await sendButton().trigger('click')
    await flushPromises()
    expect(reports()).toEqual([{ name: ' Ann Smith ', description: '  The window\n stays blank  ' }])
  })

  it('after a successful send toasts, closes, and opens again empty', async () => {
    page.fake.handle('report_bug', () => null)
    await openPanel()
    await fill('Ann', 'It crashes')
    await sendButton().trigger('click')
    await flushPromises()

    expect(toasts('success')).toEqual(['Bug report sent successfully'])
    expect(toasts('error')).toEqual([])
    expect(page.app.find('#report-bug').exists()).toBe(false)

    const panel = await openPanel()
    expect((panel.get('input#name').element as HTMLInputElement).value).toBe('')
    expect((panel.get('textarea#description').element as HTMLTextAreaElement).value).toBe('')
  })

  it('after a failed send toasts at the top centre, logs the error and keeps the texts', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    page.fake.handle('report_bug', () => {
      throw 'error sending request for url'
    })
    await openPanel()
    await fill('Ann', 'It crashes')
    await sendButton().trigger('click')
    await flushPromises()

    expect(toasts('error')).toEqual(['Failed to send bug report'])
    expect(toasts('success')).toEqual([])
    const outlet = page.app.get('.vue-notification-group').element as HTMLElement
    expect(outlet.style.top).toBe('0px')
    // Centred: the outlet is 280px wide.
    expect(outlet.style.left).toBe('calc(50% - 140px)')
    expect(logged.mock.calls.some((args) => args.includes('error sending request for url'))).toBe(true)

    const panel = page.app.get('#report-bug')
    expect((panel.get('input#name').element as HTMLInputElement).value).toBe('Ann')
    expect((panel.get('textarea#description').element as HTMLTextAreaElement).value).toBe('It crashes')
    // Ready to try again.
    expect(sendButton().attributes('disabled')).toBeUndefined()
    expect(sendButton().text()).toBe('Send Bug Report')
  })

  it('a send outside the installer window fails like a refused one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    delete window.__KELVORA__
    await openPanel()
    await fill('Ann', 'It crashes')
    await sendButton().trigger('click')
    await flushPromises()
    expect(toasts('error')).toEqual(['Failed to send bug report'])
    expect(page.app.find('#report-bug').exists()).toBe(true)
  })

  it('shows the spinner instead of the label while sending, and sends once', async () => {
    const answer = deferred()
    page.fake.handle('report_bug', () => answer.promise)
    await openPanel()
    await fill('Ann', 'It crashes')
    await sendButton().trigger('click')
    await sendButton().trigger('click')
    await flushPromises()

    expect(sendButton().find('svg').exists()).toBe(true)
    expect(sendButton().text()).toBe('')
    expect(reports()).toHaveLength(1)

    answer.resolve(null)
    await flushPromises()
    expect(page.app.find('#report-bug').exists()).toBe(false)
  })

  // The answer of a report belongs to the panel that sent it.
  it.each([
    { what: 'closed while sending stays closed', reopen: false },
    { what: 'opened again while sending stays open', reopen: true },
  ])('a panel $what when the report arrives', async ({ reopen }) => {
    const answer = deferred()
    page.fake.handle('report_bug', () => answer.promise)
    await openPanel()
    await fill('Ann', 'It crashes')
    await sendButton().trigger('click')
    await page.app.get('#cancel-bug-report').trigger('click')
    if (reopen) await openPanel()

    answer.resolve(null)
    await flushPromises()
    expect(toasts('success')).toEqual(['Bug report sent successfully'])
    expect(page.app.find('#report-bug').exists()).toBe(reopen)
    expect(useReportBugPanel().show.value).toBe(reopen)
  })
})
