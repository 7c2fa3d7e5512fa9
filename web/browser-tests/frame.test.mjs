// The frame around the home view in the built page: the navigation bar's links and the
// bug-report panel with its toasts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, settings, settle, startRun, textOf, until } from './harness.mjs'

let run
before(async () => {
  run = await startRun()
})
after(() => run?.close())

// An installer window whose home view offers the installation, and whose bug reports stay
// outstanding until the test settles them.
function idleWindow(body) {
  return run.window(
    {
      setup(fake) {
        fake.handle('check_install', () => 'install')
        holdCommand(fake, 'report_bug')
      },
    },
    async (win) => {
      await win.goto('/index.html')
      await eventually(() => textOf(win.page, '#install-btn'), 'Install Kelvora Node', 'the idle view')
      return body(win)
    },
  )
}

const navButton = (page, label) =>
  page.locator('#nav').getByRole('button', { name: label, exact: true })

const panel = (page) => page.locator('#report-bug')

async function openPanel(page) {
  await navButton(page, 'Report a bug').click()
  await panel(page).waitFor({ state: 'visible' })
}

const fields = (page) =>
  Promise.all([page.locator('#name').inputValue(), page.locator('#description').inputValue()])

// The toasts shown, as type and text, with where their outlet stands.
function toasts(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.vue-notification-group .vue-notification')].map((n) => ({
      type: ['success', 'error'].find((t) => n.classList.contains(t)) ?? n.className,
      text: n.textContent.trim(),
    })),
  )
}

async function outletPlace(page) {
  return page.evaluate(() => {
    const r = document.querySelector('.vue-notification-group').getBoundingClientRect()
    return { top: r.top, centre: r.left + r.width / 2, width: innerWidth }
  })
}

describe('navigation bar', () => {
  const links = [
    { label: 'Home', url: settings.homePageUrl },
    { label: 'Tracker', url: settings.trackerPageUrl },
  ]
  for (const { label, url } of links) {
    test(`"${label}" opens ${url} in the system's browser and the window keeps its page`, async () => {
      await idleWindow(async ({ page, log, context }) => {
        const before = page.url()
        await navButton(page, label).click()
        await until(() => log.some((e) => e.kind === 'open'), 'a call of open')
        assert.deepEqual(
          log.filter((e) => e.kind === 'open').map((e) => e.url),
          [url],
        )
        assert.equal(page.url(), before)
        assert.equal(context.pages().length, 1, 'no browser window of its own')
        assert.equal(await textOf(page, '#install-btn'), 'Install Kelvora Node')
      })
    })
  }
})

describe('bug-report panel', () => {
  test('opens from the navigation bar, marks its button, and closes again without keeping the texts', async () => {
    await idleWindow(async ({ page }) => {
      const label = navButton(page, 'Report a bug')
      const colour = () =>
        label.getByText('Report a bug', { exact: true }).evaluate((e) => getComputedStyle(e).color)
      const closedColour = await colour()
      await openPanel(page)
      assert.equal(await textOf(page, '#report-bug h1, #report-bug h2, #report-bug h3'), 'Report a Bug')
      assert.equal(await colour(), 'rgb(16, 197, 164)')
      assert.notEqual(closedColour, 'rgb(16, 197, 164)')

      // Pressed again (a real click: the open panel leaves the bar free), and through Cancel:
      // each time the texts are gone on the next opening.
      for (const close of [() => label.click(), () => page.click('#cancel-bug-report')]) {
        await page.fill('#name', 'Ann')
        await page.fill('#description', 'It stops')
        await close()
        await panel(page).waitFor({ state: 'detached' })
        await openPanel(page)
        assert.deepEqual(await fields(page), ['', ''])
      }
    })
  })

  test('keeps send disabled until both texts hold more than blanks', async () => {
    await idleWindow(async ({ page }) => {
      await openPanel(page)
      const cases = [
        { name: '', description: '', disabled: true },
        { name: '   ', description: 'It stops', disabled: true },
        { name: 'Ann', description: ' \n\t ', disabled: true },
        { name: 'Ann', description: 'It stops', disabled: false },
      ]
      for (const { name, description, disabled } of cases) {
        await page.fill('#name', name)
        await page.fill('#description', description)
        assert.equal(
          await page.locator('#send-bug-report').isDisabled(),
          disabled,
          `name ${JSON.stringify(name)}, description ${JSON.stringify(description)}`,
        )
      }
    })
  })

  const outcomes = [
    {
      name: 'a sent report closes the panel with a success toast',
      outcome: { value: null },
      toast: { type: 'success', text: 'Bug report sent successfully' },
      staysOpen: false,
    },
    {
      name: 'a failed send keeps the panel and its texts, with an error toast',
      outcome: { error: 'the crash-reporting service answered 503' },
      toast: { type: 'error', text: 'Failed to send bug report' },
      staysOpen: true,
    },
  ]
  for (const { name, outcome, toast, staysOpen } of outcomes) {
    test(name, async () => {
      await idleWindow(async ({ page, log, console }) => {
        await openPanel(page)
        const typed = [' Ann Lee ', '  It stops after the download.\nEvery time. ']
        await page.fill('#name', typed[0])
        await page.fill('#description', typed[1])
        await page.click('#send-bug-report')
        await until(() => log.some((e) => e.cmd === 'report_bug'), 'the report')
        assert.deepEqual(log.find((e) => e.cmd === 'report_bug').args, {
          name: typed[0],
          description: typed[1],
        })
        await eventually(
          () => page.locator('#send-bug-report svg').count(),
          1,
          'the spinner in the send button',
        )

        await settle(page, 'report_bug', outcome)
        await eventually(() => toasts(page), [toast], 'the toasts')
        const place = await outletPlace(page)
        assert.equal(place.top, 0)
        assert.ok(Math.abs(place.centre - place.width / 2) <= 1, `outlet centred at ${place.centre}px`)

        if (staysOpen) {
          assert.ok(await panel(page).isVisible())
          assert.deepEqual(await fields(page), typed)
          assert.ok(console.some((m) => m.includes(outcome.error)), `console: ${JSON.stringify(console)}`)
          assert.equal((await page.locator('#send-bug-report').textContent()).trim(), 'Send Bug Report')
        } else {
          await panel(page).waitFor({ state: 'detached' })
          await openPanel(page)
          assert.deepEqual(await fields(page), ['', ''])
        }
      })
    })
  }
})
