// The home view's flows in the built page: installing until the node's web interface answers,
// handing the window over, the deadline, and the menu's actions.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  WAIT_MS,
  eventually,
  logLines,
  screenshot,
  settings,
  settle,
  startRun,
  textOf,
  until,
  withFake,
} from './harness.mjs'

const WAITING = 'Waiting for Kelvora to become ready...'
const guiPage = new URL(settings.nodeGuiAddress).href

let run
before(async () => {
  run = await startRun()
})
after(() => run?.close())

const emitLine = (page, line) =>
  withFake(page, (fake, text) => fake.emit('install-output', text), line)

describe('installing', () => {
  test('the script output streams into the log, and the third probe that answers hands the window over', async () => {
    await run.window(
      {
        setup(fake) {
          fake.handle('check_install', () => 'install')
          holdCommand(fake, 'install_deps')
          let probes = 0
          fake.handle('check_gui', () => {
            probes += 1
            if (probes < 3) throw 'GUI is not available'
            return 'OK'
          })
        },
      },
      async ({ page, log, goto }) => {
        await goto('/index.html')
        await eventually(() => textOf(page, '#install-btn'), 'Install Kelvora Node', 'the install button')
        assert.equal(
          await textOf(page, '#install-process'),
          'Kelvora is not installed. Click Install to proceed.',
        )

        await page.click('#install-btn')
        await eventually(() => textOf(page, '#busy-title'), 'Kelvora is being installed...', 'the busy title')
        await emitLine(page, 'Fetching the node')
        await emitLine(page, '  Unpacking  ')
        await eventually(
          () => logLines(page),
          ['  Unpacking  ', 'Fetching the node', 'Check dependencies...'],
          'the log',
        )
        // The box shows the newest line at the bottom.
        const [newest, older] = await page.locator('#install-log > p').evaluateAll((ps) =>
          ps.slice(0, 2).map((p) => p.getBoundingClientRect().top),
        )
        assert.ok(newest > older, `newest line at ${newest}px, older one at ${older}px`)

        await settle(page, 'install_deps', { value: 'dependencies ready' })
        await until(async () => (await logLines(page))[0] === WAITING, 'the waiting line')
        const lines = await logLines(page)
        assert.match(lines[1], /^Finished dependencies check in \d+ms$/)
        assert.deepEqual(lines.slice(2), ['  Unpacking  ', 'Fetching the node', 'Check dependencies...'])

        const installPage = page.url()
        await page.waitForURL(guiPage)
        assert.equal(await textOf(page, '#node-gui'), 'The node')
        // The failed probes before the hand-over added the waiting line once.
        const views = log.filter((e) => e.kind === 'view' && e.page === installPage)
        assert.deepEqual(views.at(-1).lines.filter((l) => l === WAITING), [WAITING])
        const afterInstall = log
          .slice(log.findIndex((e) => e.cmd === 'install_deps') + 1)
          .filter((e) => e.kind !== 'view')
        assert.deepEqual(
          afterInstall.map((e) => e.cmd ?? e.kind),
          ['check_gui', 'check_gui', 'check_gui', 'maximize', 'navigate'],
        )
      },
    )
  })

  test('an installation that fails offers the button again with the error', async () => {
    await run.window(
      {
        setup(fake) {
          fake.handle('check_install', () => 'update')
          fake.handle('install_deps', () => {
            throw 'script exited with code 3'
          })
        },
      },
      async ({ page, invoked, goto }) => {
        await goto('/')
        await eventually(() => textOf(page, '#install-btn'), 'Update Kelvora Node', 'the update button')
        await page.click('#install-btn')
        await eventually(() => textOf(page, '#greet-msg'), 'Error: script exited with code 3', 'the error')
        assert.equal(await textOf(page, '#install-process'), 'Error')
        assert.equal(await textOf(page, '#install-btn'), 'Update Kelvora Node')
        assert.ok(!invoked().includes('check_gui'), 'no probe after a failed installation')

        // A second click starts over, under the title of the answer.
        await withFake(page, (fake) => fake.handle('install_deps', () => new Promise(() => {})))
        await page.click('#install-btn')
        await eventually(() => textOf(page, '#busy-title'), 'Updating Kelvora', 'the busy title')
      },
    )
  })

  test('when the node never answers, polling stops at the deadline and the button returns', async () => {
    await run.window(
      {
        clock: true,
        setup(fake) {
          fake.handle('check_install', () => 'install')
          holdCommand(fake, 'install_deps')
          fake.handle('check_gui', () => Promise.reject('GUI is not available'))
        },
      },
      async ({ page, invoked, goto }) => {
        await goto('/')
        await page.locator('#install-btn').click()
        await page.clock.runFor(65_000)
        await settle(page, 'install_deps', { value: 'done' })
        await eventually(
          async () => (await logLines(page)).includes('Finished dependencies check in 1m'),
          true,
          'the duration of the script',
        )

        await page.clock.runFor(298_000)
        assert.equal(await textOf(page, '#busy-title'), 'Kelvora is being installed...')
        const probes = invoked().filter((c) => c === 'check_gui').length
        assert.ok(probes >= 145 && probes <= 150, `${probes} probes in 298 s`)

        await page.clock.runFor(3_000)
        await eventually(() => textOf(page, '#install-process'), 'Install error', 'the status')
        assert.equal(await textOf(page, '#greet-msg'), 'Install error: GUI is not available')
        assert.equal(await textOf(page, '#install-btn'), 'Install Kelvora Node')

        const calls = invoked().length
        await page.clock.runFor(10_000)
        assert.equal(invoked().length, calls, 'no probe after the deadline')

        // A new attempt keeps the old log.
        await page.click('#install-btn')
        await until(
          async () => (await logLines(page)).includes('Finished dependencies check in 1m'),
          'the old log in the busy view',
        )
      },
    )
  })
})

describe('start-up', () => {
  const cases = [
    { name: 'a running node', maximizeError: undefined },
    { name: 'a window that cannot be maximised', maximizeError: 'no window to maximize' },
  ]
  for (const { name, maximizeError } of cases) {
    test(`hands the window over at once to ${name}`, async () => {
      await run.window(
        {
          setup(fake, error) {
            fake.handle('check_install', () => 'OK')
            if (error !== null) fake.maximizeError = error
          },
          setupArg: maximizeError ?? null,
        },
        async ({ page, log, console, goto }) => {
          await goto('/index.html')
          await page.waitForURL(guiPage)
          assert.deepEqual(
            log.filter((e) => e.kind !== 'view').map((e) => e.cmd ?? e.kind),
            ['check_install', 'maximize', 'navigate'],
          )
          if (maximizeError) {
            assert.ok(
              console.some((m) => m.startsWith('Error maximizing window:') && m.includes(maximizeError)),
              `console: ${JSON.stringify(console)}`,
            )
          }
        },
      )
    })
  }

  test('progress phrases show the spinner in place of the button until the check answers', async () => {
    await run.window(
      {
        setup(fake) {
          holdCommand(fake, 'check_install')
        },
      },
      async ({ page, goto }) => {
        await goto('/index.html')
        await page.locator('#install-btn').waitFor()
        await withFake(page, (fake) => fake.emit('status', 'Checking WSL'))
        await eventually(() => textOf(page, '#install-process'), 'Checking WSL', 'the phrase')
        assert.equal(await page.locator('#install-btn').count(), 0)
        // Measured by its style and its centre: it turns, and so does its box.
        const spinner = await page.locator('.home svg').evaluate((svg) => {
          const { width, height } = getComputedStyle(svg)
          const box = svg.getBoundingClientRect()
          return { width, height, centre: box.left + box.width / 2 }
        })
        assert.deepEqual([spinner.width, spinner.height], ['32px', '32px'])
        assert.ok(Math.abs(spinner.centre - 400) <= 1, `spinner centred at ${spinner.centre}px`)

        await settle(page, 'check_install', { value: 'install' })
        await eventually(() => textOf(page, '#install-btn'), 'Install Kelvora Node', 'the button')
        assert.equal(await page.locator('.home svg').count(), 0)
      },
    )
  })

  test('a page outside the installer window shows the failure texts', async () => {
    await run.window(
      {
        setup() {
          delete window.__KELVORA__
        },
      },
      async ({ page, goto }) => {
        await goto('/')
        const status = () => textOf(page, '#install-process')
        await eventually(status, 'Please click Install to proceed', 'the status')
        assert.equal(await textOf(page, '#install-btn'), 'Install Kelvora')
      },
    )
  })
})

describe('menu actions', () => {
  for (const { query, cmd, title } of [
    { query: '?action=stop', cmd: 'stop_daemon', title: 'Stopping Kelvora' },
    { query: '?action=uninstall', cmd: 'uninstall_daemon', title: 'Uninstalling Kelvora' },
  ]) {
    test(`${query} runs ${cmd} and then loads the start page`, async () => {
      await run.window(
        {
          setup(fake, held) {
            // The page that runs the action is gone before its own check answers.
            fake.handle('check_install', () => (location.search ? new Promise(() => {}) : 'start'))
            holdCommand(fake, held)
          },
          setupArg: cmd,
        },
        async ({ page, log, goto }) => {
          const { server } = run
          // Holds the load of "/" for a while, so that the page that ran the action has time to
          // show its outcome.
          let release
          const released = new Promise((resolve) => (release = resolve))
          await page.route(
            (url) => url.href === `${server.origin}/`,
            async (route) => {
              await Promise.race([released, new Promise((resolve) => setTimeout(resolve, WAIT_MS))])
              await route.fallback()
            },
          )
          await goto(`/index.html${query}`)
          await eventually(() => textOf(page, '#busy-title'), title, 'the busy title')
          assert.deepEqual(await logLines(page), [`${title}...`])

          await settle(page, cmd, { value: 'Kelvora stopped' })
          const actionPage = page.url()
          const finished = new RegExp(`^${title} finished in \\d+ms$`)
          try {
            await until(
              () =>
                log.some(
                  (v) =>
                    v.kind === 'view' &&
                    v.page === actionPage &&
                    finished.test(v.lines[0]) &&
                    v.lines[1] === `${title}...`,
                ),
              `the line "${title} finished in ..."`,
            )
          } finally {
            release()
          }

          await page.waitForURL(`${server.origin}/`)
          await eventually(() => textOf(page, '#install-btn'), 'Start Kelvora Node', 'the fresh check')
          const start = `${server.origin}/`
          assert.ok(
            log.some((e) => e.cmd === 'check_install' && e.page === start),
            'the start page checks the installation anew',
          )
          assert.equal(log.filter((e) => e.cmd === cmd).length, 1, `${cmd} runs once`)
        },
      )
    })
  }

  test('a failed stop keeps its error on screen and the node running behind it is not shown', async (t) => {
    const error = 'stop script exited with code 4'
    await run.window(
      {
        setup(fake) {
          // The node still answers, as it does when its stop script fails.
          fake.handle('check_install', () => 'OK')
          holdCommand(fake, 'stop_daemon')
        },
      },
      async ({ page, log, invoked, goto }) => {
        await goto('/index.html?action=stop')
        await eventually(() => textOf(page, '#busy-title'), 'Stopping Kelvora', 'the busy title')
        await withFake(page, (fake) => fake.emit('status', 'Stopping...'))
        await emitLine(page, 'Stopping kelvorad')
        await settle(page, 'stop_daemon', { error })

        const shown = () =>
          Promise.all(['#install-process', '#greet-msg', '#install-btn'].map((s) => textOf(page, s)))
        const failed = ['Error', `Error: ${error}`, 'Install Kelvora']
        await eventually(shown, failed, 'the failed stop')
        // Long past the moment the page used to be replaced.
        await page.waitForTimeout(3000)
        assert.deepEqual(await shown(), failed)
        assert.equal(page.url(), `${run.server.origin}/index.html`)
        assert.deepEqual(invoked(), ['stop_daemon'])
        assert.ok(!log.some((e) => e.kind === 'navigate' || e.kind === 'maximize'), 'no hand-over')
        t.diagnostic(`screenshot: ${await screenshot(page, 'stop-failed')}`)

        // The menu's Reload, the user's next step, checks afresh without stopping again.
        await page.reload()
        await eventually(() => log.some((e) => e.kind === 'navigate'), true, 'the hand-over after Reload')
        assert.deepEqual(invoked(), ['stop_daemon', 'check_install'])
      },
    )
  })

  test('an unknown action runs the ordinary check', async () => {
    await run.window(
      {
        setup(fake) {
          fake.handle('check_install', () => 'start')
        },
      },
      async ({ page, invoked, goto }) => {
        await goto('/index.html?action=restart')
        await eventually(() => textOf(page, '#install-btn'), 'Start Kelvora Node', 'the start button')
        assert.equal(
          await textOf(page, '#install-process'),
          'Kelvora is not running. Click Start to proceed.',
        )
        assert.deepEqual(invoked(), ['check_install'])
      },
    )
  })
})
