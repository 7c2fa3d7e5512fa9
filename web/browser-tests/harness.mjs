// Runs the built web UI (web/dist) in a headless chromium, the way the installer window shows it:
// served from one origin, with the fake of the window's bridge in place before the page's own
// scripts run, and without network access beyond that origin.
import { createServer } from 'node:http'
import { readFile, readdir, access, mkdir } from 'node:fs/promises'
import { constants } from 'node:fs'
import { tmpdir } from 'node:os'
import { delimiter, dirname, extname, join, relative, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { isDeepStrictEqual } from 'node:util'
import { build } from 'esbuild'
import { chromium } from 'playwright-core'

const webDir = dirname(dirname(fileURLToPath(import.meta.url)))

// Every wait in these tests ends by itself: a page that never shows what a test waits for fails
// the test after this long instead of holding the run.
export const WAIT_MS = 10_000

// The addresses the build gives the page (the build's settings, passed on by the test runner; the
// fallbacks are the web UI's own defaults).
export const settings = {
  homePageUrl: process.env.KELVORA_HOME_PAGE_URL || 'https://kelvora.network',
  trackerPageUrl: process.env.KELVORA_TRACKER_PAGE_URL || 'https://tracker.kelvora.network',
  nodeGuiAddress: process.env.KELVORA_NODE_GUI_ADDRESS || 'http://localhost:44004',
}

async function isExecutable(file) {
  try {
    await access(file, constants.X_OK)
    return true
  } catch {
    return false
  }
}

// The system's chromium: the CHROMIUM variable when set, otherwise the first chromium on PATH.
// The tests never download a browser of their own.
export async function findChromium() {
  const given = process.env.CHROMIUM
  if (given) {
    if (await isExecutable(given)) return given
    throw new Error(`CHROMIUM is set to ${given}, which is not an executable file`)
  }
  for (const dir of (process.env.PATH ?? '').split(delimiter).filter(Boolean)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name)
      if (await isExecutable(candidate)) return candidate
    }
  }
  throw new Error(
    'No chromium found: install the system package "chromium" or set CHROMIUM to its executable',
  )
}

export function launchBrowser(executablePath) {
  return chromium.launch({ executablePath, headless: true, timeout: 30_000 })
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
}

async function listFiles(dir) {
  const files = []
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) files.push(join(entry.parentPath ?? entry.path, entry.name))
  }
  return files
}

// Serves the files of `dir` at their paths and nothing else; the page is also served at "/"
// (where the home view sends the window after an action), as the installer window does.
export async function serveDist(dir = process.env.KELVORA_WEB_DIST || join(webDir, 'dist')) {
  const files = new Map()
  try {
    for (const file of await listFiles(dir)) {
      files.set('/' + relative(dir, file).split(sep).join('/'), file)
    }
  } catch (error) {
    throw new Error(`cannot read the built web UI in ${dir} (run "npm run build" first): ${error}`)
  }
  if (!files.has('/index.html')) {
    throw new Error(`${dir} holds no index.html: run "npm run build" first`)
  }
  files.set('/', files.get('/index.html'))

  const server = createServer(async (request, response) => {
    const path = new URL(request.url ?? '/', 'http://server').pathname
    const file = files.get(path)
    if (request.method !== 'GET' || !file) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found')
      return
    }
    const body = await readFile(file)
    response
      .writeHead(200, {
        'content-type': contentTypes[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      })
      .end(body)
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}

// The fake bridge of the Vitest tests, bundled into one script that installs it on every page
// load.
export async function fakeBridgeScript() {
  const result = await build({
    stdin: {
      contents: "import { installFakeBridge } from './src/testing/fakeBridge.ts'\ninstallFakeBridge()\n",
      resolveDir: webDir,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  })
  return result.outputFiles[0].text
}

// Reports every call the page makes through the bridge to the test (through the binding
// `__kelvoraNote`), so that the test still sees them after the page has navigated away.
function noteBridgeCalls() {
  const bridge = window.__KELVORA__
  const note = (entry) => void window.__kelvoraNote?.({ ...entry, page: location.href })
  const invoke = bridge.invoke.bind(bridge)
  bridge.invoke = (cmd, args) => {
    note({ kind: 'invoke', cmd, args: args ?? {} })
    return invoke(cmd, args)
  }
  const open = bridge.open.bind(bridge)
  bridge.open = (url) => {
    note({ kind: 'open', url })
    return open(url)
  }
  const maximize = bridge.window.maximize.bind(bridge.window)
  bridge.window.maximize = () => {
    note({ kind: 'maximize' })
    return maximize()
  }
}

// Reports what the home view shows (as `{ kind: 'view', title, status, output, lines }`) each
// time it changes, so that the test can read a page that is already being replaced.
function noteView() {
  let last = ''
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null
  const report = () => {
    const view = {
      title: text('#busy-title'),
      status: text('#install-process'),
      output: text('#greet-msg'),
      lines: [...document.querySelectorAll('#install-log > p')].map((p) => p.textContent),
    }
    const json = JSON.stringify(view)
    if (json === last) return
    last = json
    void window.__kelvoraNote?.({ kind: 'view', ...view, page: location.href })
  }
  const observer = new MutationObserver(report)
  const start = () =>
    observer.observe(document.body, { subtree: true, childList: true, characterData: true })
  if (document.body) start()
  else document.addEventListener('DOMContentLoaded', start, { once: true })
}

export function screenshotDir() {
  return process.env.KELVORA_SCREENSHOT_DIR || join(tmpdir(), 'kelvora-web-screenshots')
}

export async function screenshot(page, name) {
  const dir = screenshotDir()
  await mkdir(dir, { recursive: true })
  const path = join(dir, `${name}.png`)
  await page.screenshot({ path })
  return path
}

// One window: a fresh browser context of the window's size, whose pages see the fake bridge.
// `setup(fake, setupArg)` runs in every page after the fake is installed and before the page's
// scripts, so that the commands a page calls at once are already answered; it runs in the page,
// so it may use nothing of the test but `setupArg` (and `holdCommand`, which is put there too).
// `log` collects, in order, the bridge calls of every page, what its home view shows, and each
// navigation to the node's web interface (which a small page answers).
export async function openWindow(browser, server, fakeScript, { setup, setupArg, clock } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
  context.setDefaultTimeout(WAIT_MS)
  context.setDefaultNavigationTimeout(WAIT_MS)
  const log = []
  const console = []
  try {
    // Nothing leaves the machine: the web font then falls back as it does offline. Routes added
    // later take precedence over this one.
    await context.route(
      (url) => url.origin !== server.origin,
      (route) => route.abort('internetdisconnected'),
    )
    const gui = new URL(settings.nodeGuiAddress)
    await context.route(
      (url) => url.origin === gui.origin,
      (route) => {
        log.push({ kind: 'navigate', url: route.request().url() })
        return route.fulfill({
          contentType: 'text/html',
          body: '<!doctype html><title>Node</title><h1 id="node-gui">The node</h1>',
        })
      },
    )
    await context.exposeBinding('__kelvoraNote', (_source, entry) => void log.push(entry))
    await context.addInitScript({ content: fakeScript })
    await context.addInitScript(noteBridgeCalls)
    await context.addInitScript(noteView)
    await context.addInitScript({ content: `window.holdCommand = ${holdCommand}` })
    if (setup) await context.addInitScript({ content: inPage(setup, setupArg) })
    const page = await context.newPage()
    page.on('console', (message) => console.push(message.text()))
    // Requests of the page to its own origin that found nothing: a file the build does not make.
    const missing = []
    page.on('response', (response) => {
      if (response.url().startsWith(server.origin) && response.status() >= 400) {
        missing.push(response.url().slice(server.origin.length))
      }
    })
    if (clock) await page.clock.install()
    return {
      context,
      page,
      log,
      console,
      missing,
      invoked: () => log.filter((e) => e.kind === 'invoke').map((e) => e.cmd),
      goto: (path = '/') => page.goto(server.origin + path),
      close: () => context.close(),
    }
  } catch (error) {
    await context.close()
    throw error
  }
}

// Runs `fn` in the page with its fake bridge (`window.__KELVORA_FAKE__`) and `arg` (JSON), as the
// setup functions of `openWindow` do; resolves with what `fn` returns.
export function withFake(page, fn, arg) {
  return page.evaluate(inPage(fn, arg))
}

function inPage(fn, arg) {
  let source = fn.toString()
  // A method written `setup(fake) { ... }` is no expression on its own.
  if (!/^(async\s*)?(function\b|\(|[\w$]+\s*=>)/.test(source)) {
    source = `({ ${source} })[${JSON.stringify(fn.name)}]`
  }
  return `(${source})(window.__KELVORA_FAKE__, ${JSON.stringify(arg ?? null)})`
}

// Makes command `cmd` of the page's fake stay outstanding until the test settles it with
// `settle`.
export function holdCommand(fake, cmd) {
  const held = (window.__kelvoraHeld ??= {})
  fake.handle(cmd, () => new Promise((resolve, reject) => (held[cmd] = { resolve, reject })))
}

// Settles the outstanding call of a held command: with `{ value }` or with `{ error }`.
export async function settle(page, cmd, outcome) {
  await until(() => page.evaluate((name) => Boolean(window.__kelvoraHeld?.[name]), cmd), `a call of ${cmd}`)
  await page.evaluate(
    ([name, result]) => {
      const call = window.__kelvoraHeld[name]
      delete window.__kelvoraHeld[name]
      if ('error' in result) call.reject(result.error)
      else call.resolve(result.value)
    },
    [cmd, outcome],
  )
}

// Polls `probe` (in Node) until it returns a truthy value, at most WAIT_MS.
export async function until(probe, what) {
  const end = Date.now() + WAIT_MS
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// What the tests of one file share: the browser, the server of the built UI and the fake's
// script. `window(options, body)` runs `body` with a new window and always closes it.
export async function startRun() {
  const executable = await findChromium()
  const [server, fakeScript] = await Promise.all([serveDist(), fakeBridgeScript()])
  let browser
  try {
    browser = await launchBrowser(executable)
  } catch (error) {
    await server.close()
    throw error
  }
  return {
    server,
    browser,
    async window(options, body) {
      const win = await openWindow(browser, server, fakeScript, options)
      try {
        return await body(win)
      } finally {
        await win.close()
      }
    },
    async close() {
      await browser.close()
      await server.close()
    },
  }
}

// Waits until `read(page)` (run in Node, reading the page) deep-equals `expected`; a timeout says
// what the page showed last instead.
export async function eventually(read, expected, what) {
  const end = Date.now() + WAIT_MS
  let last
  for (;;) {
    try {
      last = await read()
      if (isDeepStrictEqual(last, expected)) return last
    } catch (error) {
      last = `(${error.message.split('\n')[0]})`
    }
    if (Date.now() > end) {
      throw new Error(`${what}: expected ${JSON.stringify(expected)}, the page shows ${JSON.stringify(last)}`)
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// The text of the first element that `selector` matches, or null when there is none.
export function textOf(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel)?.textContent?.trim() ?? null, selector)
}

// The lines of the busy view's log, in the order of the page (newest first).
export function logLines(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#install-log > p')].map((p) => p.textContent),
  )
}
