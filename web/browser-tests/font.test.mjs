// The page's typeface with and without the web-font service: the Manrope the page ships draws the
// text when the service cannot be reached, and the page then looks as it does with the service.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { eventually, screenshot, screenshotDir, startRun, textOf } from './harness.mjs'

const fontFile = join(
  dirname(createRequire(import.meta.url).resolve('@fontsource-variable/manrope/LICENSE')),
  'files',
  'manrope-latin-wght-normal.woff2',
)

let run
before(async () => {
  run = await startRun()
})
after(() => run?.close())

// The fonts chromium really draws the node's text with (not what the style asks for).
async function drawnFonts(page, selector) {
  const cdp = await page.context().newCDPSession(page)
  try {
    await cdp.send('DOM.enable')
    await cdp.send('CSS.enable')
    const { root } = await cdp.send('DOM.getDocument')
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector })
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId })
    return fonts.map((f) => ({ family: f.familyName, custom: f.isCustomFont }))
  } finally {
    await cdp.detach()
  }
}

// The window's picture, taken at once: playwright's own screenshot waits for every font load,
// which with a stalled service never ends.
async function picture(page, name) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' })
    const png = Buffer.from(data, 'base64')
    if (name) {
      await mkdir(screenshotDir(), { recursive: true })
      await writeFile(join(screenshotDir(), `${name}.png`), png)
    }
    return png
  } finally {
    await cdp.detach()
  }
}

// The faces the page knows, by family, with their load status.
function faces(page) {
  return page.evaluate(() =>
    Object.fromEntries([...document.fonts].map((f) => [f.family.replace(/^["']|["']$/g, ''), f.status])),
  )
}

// The idle view, offering the installation. `service` lets the web-font service answer: "answers"
// serves its style sheet and its font file (the same font), "stalls" serves the style sheet but
// never the font file, as a firewall that drops connections does. Without it, every host but the
// page's own is unreachable.
function idleWindow(service, body) {
  return run.window(
    {
      setup(fake) {
        fake.handle('check_install', () => 'install')
      },
    },
    async (win) => {
      const { page, context } = win
      if (service) {
        const font = await readFile(fontFile)
        const external = (url) => url.origin !== run.server.origin
        await context.route(external, (route) => {
          const request = route.request()
          if (request.resourceType() === 'stylesheet') {
            return route.fulfill({
              contentType: 'text/css',
              body: `@font-face { font-family: 'Manrope'; font-style: normal; font-weight: 200 800;
                font-display: swap; src: url(https://fonts.service.test/manrope.woff2) format('woff2'); }`,
            })
          }
          if (request.resourceType() === 'font' && service === 'answers') {
            return route.fulfill({ contentType: 'font/woff2', body: font })
          }
          if (request.resourceType() === 'font') return new Promise(() => {})
          return route.abort('internetdisconnected')
        })
      }
      await win.goto('/index.html')
      await eventually(() => textOf(page, '#install-btn'), 'Install Kelvora Node', 'the idle view')
      await page.evaluate(() => document.fonts.load('16px "Manrope Shipped"'))
      if (service === 'answers') {
        await eventually(async () => (await faces(page)).Manrope, 'loaded', "the service's face")
      } else if (service === 'stalls') {
        await eventually(async () => (await faces(page)).Manrope, 'loading', "the service's face")
      }
      return body(win)
    },
  )
}

test('offline, the text is drawn in the shipped Manrope, whose licence ships with it', async (t) => {
  await idleWindow(null, async ({ page, missing }) => {
    const style = await page.evaluate(() => getComputedStyle(document.body).fontFamily)
    assert.match(style, /^Manrope, "?Manrope Shipped"?, monospace$/)
    assert.equal((await faces(page))['Manrope Shipped'], 'loaded')
    for (const selector of ['.home h1', '#install-process', '#nav h1']) {
      // A variable font is named after its default instance ("Manrope ExtraLight").
      const drawn = await drawnFonts(page, selector)
      assert.equal(drawn.length, 1, `${selector}: ${JSON.stringify(drawn)}`)
      assert.match(drawn[0].family, /^Manrope\b/, selector)
      assert.equal(drawn[0].custom, true, selector)
    }
    // Its file and its licence come from the page's own origin.
    const fromPage = await page.evaluate(async () => {
      const fonts = performance
        .getEntriesByType('resource')
        .map((e) => new URL(e.name))
        .filter((u) => u.pathname.endsWith('.woff2'))
        .map((u) => [u.origin === location.origin, u.pathname])
      const licence = await fetch('/licenses/Manrope-OFL.txt').then((r) => r.text())
      return { fonts, licence }
    })
    assert.equal(fromPage.fonts.length, 1)
    assert.equal(fromPage.fonts[0][0], true)
    assert.match(fromPage.fonts[0][1], /^\/assets\/manrope-latin-wght-normal-[\w-]+\.woff2$/)
    assert.match(fromPage.licence, /The Manrope Project Authors/)
    assert.match(fromPage.licence, /SIL OPEN FONT LICENSE Version 1\.1/)
    assert.deepEqual(missing, [])
    t.diagnostic(`screenshot: ${await screenshot(page, 'font-offline')}`)
  })
})

for (const service of ['answers', 'stalls']) {
  test(`the page looks the same offline as when the font service ${service}`, async (t) => {
    const offline = await idleWindow(null, ({ page }) => picture(page))
    await idleWindow(service, async ({ page }) => {
      const name = `font-service-${service}`
      const shot = await picture(page, name)
      t.diagnostic(`screenshot: ${name}.png`)
      assert.ok(shot.equals(offline), 'the same picture as offline')
    })
  })
}
