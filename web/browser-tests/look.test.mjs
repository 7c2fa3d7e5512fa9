// How the built page looks in the installer window's size: the colours and places that the
// style sheet must produce, and a screenshot of each view for a person to look at.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, logLines, screenshot, settle, startRun, textOf, withFake } from './harness.mjs'

const WAITING = 'Waiting for Kelvora to become ready...'
const PRIMARY = 'rgb(16, 197, 164)'
const PANEL = 'rgb(29, 44, 52)'
const PAGE = 'rgb(8, 13, 17)'

let run
before(async () => {
  run = await startRun()
})
after(() => run?.close())

// Checks the computed styles of elements: each entry names an element (a selector), what it is,
// and the values its properties must have.
async function checkStyles(page, expectations) {
  for (const { selector, what, styles } of expectations) {
    const actual = await page.evaluate(
      ([sel, props]) => {
        const element = document.querySelector(sel)
        if (!element) return null
        const style = getComputedStyle(element)
        return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]))
      },
      [selector, Object.keys(styles)],
    )
    assert.ok(actual, `${what} (${selector}) is missing`)
    for (const [property, value] of Object.entries(styles)) {
      const allowed = Array.isArray(value) ? value : [value]
      assert.ok(allowed.includes(actual[property]), `${what}: ${property} is ${actual[property]}`)
    }
  }
}

// Where the element stands: its distances from the four edges of the window.
function place(page, selector) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect()
    return {
      left: box.left,
      top: box.top,
      right: innerWidth - box.right,
      bottom: innerHeight - box.bottom,
      height: box.height,
    }
  }, selector)
}

// The window offering the installation; its install script runs until the test settles it, and
// the node's web interface never answers.
function window(body) {
  return run.window(
    {
      setup(fake) {
        fake.handle('check_install', () => 'install')
        holdCommand(fake, 'install_deps')
        fake.handle('check_gui', () => Promise.reject('GUI is not available'))
      },
    },
    async (win) => {
      await win.goto('/index.html')
      const idle = 'the idle view'
      await eventually(() => textOf(win.page, '#install-btn'), 'Install Kelvora Node', idle)
      return body(win)
    },
  )
}

const openPanel = async (page) => {
  await page.locator('#nav').getByRole('button', { name: 'Report a bug', exact: true }).click()
  await page.waitForFunction(() => {
    const panel = document.querySelector('#report-bug')
    return panel && getComputedStyle(panel).opacity === '1'
  })
}

test('the idle view: dark page, the install button in the primary colour', async (t) => {
  await window(async ({ page, missing }) => {
    const loaded = await page.evaluate(() => [
      document.title,
      document.querySelector('link[rel=icon]')?.getAttribute('href'),
      ...performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname),
    ])
    assert.equal(loaded[0], 'Kelvora Installer')
    assert.equal(loaded[1], '/favicon.ico')
    assert.ok(loaded.some((p) => /^\/assets\/kelvora-[\w-]+\.png$/.test(p)), `loaded ${loaded}`)
    assert.deepEqual(missing, [], 'every file the page asks for is in the build')
    await checkStyles(page, [
      { selector: 'body', what: 'the page', styles: { 'background-color': PAGE } },
      {
        selector: '#nav',
        what: 'the navigation bar',
        styles: { 'background-color': PAGE, position: 'sticky', top: '0px' },
      },
      {
        selector: '.home',
        what: 'the home view',
        styles: { 'padding-top': '48px', 'padding-left': '48px' },
      },
      {
        selector: '#install-btn',
        what: 'the install button',
        styles: { 'background-color': PRIMARY, color: 'rgb(0, 0, 0)', 'border-top-width': '0px' },
      },
      {
        selector: '#install-process',
        what: 'the status',
        styles: { color: 'rgb(156, 163, 175)', 'text-align': 'center' },
      },
      {
        selector: '#greet-msg',
        what: 'the output',
        styles: {
          'background-color': PANEL,
          'text-align': 'center',
          'white-space': ['pre-line', 'pre-wrap'],
        },
      },
    ])
    const button = await place(page, '#install-btn')
    assert.ok(Math.abs(button.left - button.right) <= 1, 'the install button is centred')
    t.diagnostic(`screenshot: ${await screenshot(page, 'idle')}`)
  })
})

test('the busy view: the log box on the panel colour, newest line at the bottom, the progress bar', async (t) => {
  await window(async ({ page }) => {
    await page.click('#install-btn')
    const lines = ['Fetching the node 1.4.0', 'Verifying the signature', 'Unpacking the node']
    for (const line of lines) {
      await withFake(page, (fake, text) => fake.emit('install-output', text), line)
    }
    await settle(page, 'install_deps', { value: 'done' })
    await eventually(async () => (await logLines(page))[0], WAITING, 'the waiting line')

    await checkStyles(page, [
      {
        selector: '#busy-title',
        what: 'the busy title',
        styles: { 'text-align': 'center', 'font-size': '20px' },
      },
      {
        selector: '#install-log',
        what: 'the log box',
        styles: {
          'background-color': PANEL,
          'flex-direction': 'column-reverse',
          'overflow-x': 'hidden',
          'overflow-y': ['auto', 'scroll'],
          'font-size': '14px',
        },
      },
    ])
    const box = await place(page, '#install-log')
    const newest = await place(page, '#install-log > p')
    assert.ok(
      newest.bottom >= box.bottom && newest.top > box.top + box.height / 2,
      'the newest line stands at the bottom of the box',
    )
    const bar = await place(page, '.progress-bar')
    assert.equal(bar.height, 6)
    assert.ok(bar.top >= box.top + box.height, 'the progress bar below the log')
    t.diagnostic(`screenshot: ${await screenshot(page, 'busy')}`)
  })
})

test('the bug-report panel: fixed at the bottom right, 400px wide, above the page', async (t) => {
  await window(async ({ page }) => {
    await openPanel(page)
    await checkStyles(page, [
      {
        selector: '#report-bug',
        what: 'the panel',
        styles: {
          position: 'fixed',
          width: '400px',
          'background-color': PANEL,
          'z-index': '20',
          'border-top-color': 'rgb(75, 85, 99)',
        },
      },
      {
        selector: '#description',
        what: 'the text area',
        styles: { 'background-color': 'rgb(18, 25, 30)', resize: 'vertical' },
      },
      {
        selector: '#send-bug-report',
        what: 'the send button',
        styles: { 'background-color': PRIMARY, color: 'rgb(0, 0, 0)' },
      },
      {
        selector: '.vue-notification-group',
        what: 'the toast outlet',
        styles: { position: 'fixed', top: '0px' },
      },
    ])
    const panel = await place(page, '#report-bug')
    assert.deepEqual([panel.right, panel.bottom], [32, 32], '2rem from the right and bottom edges')
    t.diagnostic(`screenshot: ${await screenshot(page, 'bug-report')}`)
  })
})

// Boxes as [left, top, right, bottom].
const overlaps = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]

test('in the 800x600 window the panel and its toasts leave the bar\'s buttons free, Send and Cancel in view', async (t) => {
  await run.window(
    {
      setup(fake) {
        fake.handle('check_install', () => 'install')
        fake.handle('report_bug', () => Promise.reject('the service is down'))
      },
    },
    async ({ page, goto }) => {
      await goto('/index.html')
      await eventually(() => textOf(page, '#install-btn'), 'Install Kelvora Node', 'the idle view')
      await openPanel(page)
      await page.fill('#name', 'Ann')
      await page.fill('#description', 'It stops')
      // More failed sends than the outlet shows at once.
      for (let sent = 1; sent <= 3; ++sent) {
        await page.click('#send-bug-report')
        await eventually(
          () => page.locator('.vue-notification-wrapper').count(),
          Math.min(sent, 2),
          `the toasts after send ${sent}`,
        )
      }
      await page.waitForTimeout(600) // the toasts' own fade-in

      const layout = await page.evaluate(() => {
        const box = (el) => {
          const r = el.getBoundingClientRect()
          return [r.left, r.top, r.right, r.bottom]
        }
        // What a click at the middle of `el` lands on: the element itself or one inside it.
        const hit = (el) => {
          const [l, t, r, b] = box(el)
          return el.contains(document.elementFromPoint((l + r) / 2, (t + b) / 2))
        }
        const panel = document.querySelector('#report-bug')
        const buttons = [...document.querySelectorAll('#nav button')]
        return {
          nav: box(document.querySelector('#nav')),
          panel: box(panel),
          scrolls: panel.scrollHeight > panel.clientHeight,
          heading: box(panel.querySelector('h2')),
          headingHit: hit(panel.querySelector('h2')),
          actions: ['#send-bug-report', '#cancel-bug-report'].map((s) => box(document.querySelector(s))),
          buttons: buttons.map((b) => ({ label: b.textContent.trim(), box: box(b), hit: hit(b) })),
          toasts: [...document.querySelectorAll('.vue-notification-wrapper')].map(box),
        }
      })
      t.diagnostic(`layout: ${JSON.stringify(layout)}`)
      t.diagnostic(`screenshot: ${await screenshot(page, 'bug-report-toasts')}`)

      assert.ok(layout.panel[1] >= layout.nav[3], 'the panel starts below the navigation bar')
      assert.equal(layout.scrolls, false, 'the panel shows all of itself without scrolling')
      for (const action of layout.actions) {
        const inPanel = action[1] >= layout.panel[1] && action[3] <= layout.panel[3]
        assert.ok(inPanel, 'Send and Cancel in the panel')
        assert.ok(action[3] <= 600, 'and in the window')
      }
      assert.equal(layout.toasts.length, 2)
      for (const toast of layout.toasts) {
        assert.ok(!overlaps(toast, layout.panel), `a toast ${toast} lands on the panel ${layout.panel}`)
        for (const button of layout.buttons) {
          assert.ok(!overlaps(toast, button.box), `a toast ${toast} covers "${button.label}"`)
        }
      }
      assert.ok(layout.headingHit, "the panel's heading is not covered")
      assert.deepEqual(
        layout.buttons.filter((b) => !b.hit).map((b) => b.label),
        [],
        'every button of the bar takes a click',
      )

      // The bar's own toggle closes the panel, with a click where a user clicks.
      await page.locator('#nav').getByRole('button', { name: 'Report a bug', exact: true }).click()
      await page.locator('#report-bug').waitFor({ state: 'detached' })
    },
  )
})
