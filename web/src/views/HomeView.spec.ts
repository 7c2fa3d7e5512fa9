import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest'
import { page } from '../navigation'
import { nodeGuiAddress } from '../settings'
import { deferred, installFakeBridge, type Deferred, type FakeBridge } from '../testing/fakeBridge'
import HomeView from './HomeView.vue'

const WAITING = 'Waiting for Kelvora to become ready...'
const NOT_AVAILABLE = 'GUI is not available'

let fake: FakeBridge
let go: MockInstance<(url: string) => void>
let view: VueWrapper | undefined

beforeEach(() => {
  // setImmediate stays real so that flushPromises still works.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  fake = installFakeBridge()
  go = vi.spyOn(page, 'go').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  view?.unmount()
  view = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__KELVORA__
  delete window.__KELVORA_FAKE__
  window.history.replaceState({}, '', '/')
})

async function mountHome(search = ''): Promise<VueWrapper> {
  window.history.replaceState({}, '', `/index.html${search}`)
  view = mount(HomeView)
  await flushPromises()
  return view
}

// Lets `ms` of (fake) time pass, settling every promise on the way.
async function elapse(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

const text = (w: VueWrapper, selector: string) => w.get(selector).text()
const logLines = (w: VueWrapper) => w.findAll('#install-log > p').map((p) => p.text())
const installButton = (w: VueWrapper) => w.find<HTMLButtonElement>('#install-btn')
const spinnerShown = (w: VueWrapper) => w.find('svg.h-8.w-8').exists()
const guiCalls = () => fake.commands().filter((c) => c === 'check_gui').length

// Mounts with check_install answering `answer` and clicks the install button.
async function clickInstall(answer: string, installDeps: () => unknown): Promise<VueWrapper> {
  fake.handle('check_install', () => answer)
  fake.handle('install_deps', installDeps)
  const w = await mountHome()
  await installButton(w).trigger('click')
  await flushPromises()
  return w
}

describe('the check at page load', () => {
  it.each([
    ['install', 'Install Kelvora Node', 'Kelvora is not installed. Click Install to proceed.', 'Kelvora is being installed...'],
    ['start', 'Start Kelvora Node', 'Kelvora is not running. Click Start to proceed.', 'Starting Kelvora'],
    ['update', 'Update Kelvora Node', 'There is an update available. Click Update to proceed.', 'Updating Kelvora'],
    ['reinstall', 'Install Kelvora', 'Click Install to proceed.', 'Installing Kelvora'],
  ])('answer %s offers "%s", says "%s" and titles the busy view "%s"', async (answer, label, status, title) => {
    fake.handle('check_install', () => answer)
    fake.handle('install_deps', () => deferred().promise)
    const w = await mountHome()
    expect(text(w, 'h1')).toBe('Welcome to Kelvora!')
    expect(installButton(w).text()).toBe(label)
    expect(installButton(w).element.disabled).toBe(false)
    expect(text(w, '#install-process')).toBe(status)
    expect(console.log).toHaveBeenCalledWith(`check_install: ${answer}`)
    expect(go).not.toHaveBeenCalled()

    await installButton(w).trigger('click')
    await flushPromises()
    expect(text(w, '#busy-title')).toBe(title)
    expect(logLines(w)).toEqual(['Check dependencies...'])
  })

  it.each([
    ['maximising works', undefined],
    ['maximising fails', 'no window to maximise'],
  ])('"OK" hands the window over to the node (%s)', async (_case, maximizeError) => {
    fake.maximizeError = maximizeError
    const answer = deferred<string>()
    fake.handle('check_install', () => answer.promise)
    const w = await mountHome()
    expect(installButton(w).element.disabled).toBe(true)
    fake.emit('status', 'Checking WSL...')
    await flushPromises()
    expect(spinnerShown(w)).toBe(true)

    answer.resolve('OK')
    await flushPromises()
    expect(fake.maximized).toBe(1)
    expect(go).toHaveBeenCalledExactlyOnceWith(nodeGuiAddress)
    expect(installButton(w).element.disabled).toBe(true)
    expect(fake.commands()).toEqual(['check_install'])
    if (maximizeError) expect(console.error).toHaveBeenCalledWith('Error maximizing window: ', maximizeError)
    else expect(console.error).not.toHaveBeenCalled()
  })

  it.each([
    ['the backend refuses', () => fake.handle('check_install', () => Promise.reject('wsl failed'))],
    ['the page has no bridge', () => delete window.__KELVORA__],
  ])('a failed check offers the plain button (%s)', async (_case, arrange) => {
    arrange()
    const w = await mountHome()
    expect(installButton(w).text()).toBe('Install Kelvora')
    expect(installButton(w).element.disabled).toBe(false)
    expect(text(w, '#install-process')).toBe('Please click Install to proceed')
    expect(text(w, '#greet-msg')).toBe('')
    expect(console.error).toHaveBeenCalled()
  })

  it('after a failed check a click shows the busy view with an empty heading', async () => {
    const check = deferred<string>()
    fake.handle('check_install', () => check.promise)
    fake.handle('install_deps', () => deferred().promise)
    const w = await mountHome()
    fake.emit('install-output', 'left over')
    await flushPromises()
    expect(text(w, '#greet-msg')).toBe('left over')
    check.reject('wsl failed')
    await flushPromises()
    expect(text(w, '#greet-msg')).toBe('')
    await installButton(w).trigger('click')
    await flushPromises()
    expect(text(w, '#busy-title')).toBe('')
    expect(fake.commands()).toEqual(['check_install', 'install_deps'])
  })

  it.each([[''], ['?action=restart'], ['?action=STOP'], ['?act=stop'], ['?action=']])(
    'page query "%s" runs the ordinary check',
    async (search) => {
      fake.handle('check_install', () => 'start')
      const w = await mountHome(search)
      expect(fake.commands()).toEqual(['check_install'])
      expect(installButton(w).text()).toBe('Start Kelvora Node')
      expect(go).not.toHaveBeenCalled()
    },
  )
})

describe('status events', () => {
  it.each([
    ['check_install answers', (d: Deferred<string>) => d.resolve('install')],
    ['check_install fails', (d: Deferred<string>) => d.reject('wsl failed')],
  ])('show the spinner until %s', async (_case, settle) => {
    const check = deferred<string>()
    fake.handle('check_install', () => check.promise)
    const w = await mountHome()
    fake.emit('status', 'Checking WSL...')
    await flushPromises()
    expect(spinnerShown(w)).toBe(true)
    expect(installButton(w).exists()).toBe(false)
    expect(text(w, '#install-process')).toBe('Checking WSL...')
    expect(console.log).toHaveBeenCalledWith('status: Checking WSL...')
    fake.emit('status', 'Checking the node...')
    await elapse(60000)
    expect(spinnerShown(w)).toBe(true)
    expect(text(w, '#install-process')).toBe('Checking the node...')

    settle(check)
    await flushPromises()
    expect(spinnerShown(w)).toBe(false)
    expect(installButton(w).element.disabled).toBe(false)
  })

  it('a status event after the check replaces the button for good', async () => {
    fake.handle('check_install', () => 'install')
    const w = await mountHome()
    expect(installButton(w).exists()).toBe(true)
    fake.emit('status', 'Preparing...')
    await elapse(60000)
    expect(spinnerShown(w)).toBe(true)
    expect(installButton(w).exists()).toBe(false)
    expect(text(w, '#install-process')).toBe('Preparing...')
  })

  it('install output fills the output paragraph and the log, newest first', async () => {
    fake.handle('check_install', () => 'install')
    fake.handle('install_deps', () => deferred().promise)
    const w = await mountHome()
    fake.emit('install-output', 'first\nsecond')
    await flushPromises()
    expect(text(w, '#greet-msg')).toBe('first\nsecond')

    await installButton(w).trigger('click')
    fake.emit('install-output', 'Downloading the node')
    fake.emit('install-output', 'Unpacking')
    await flushPromises()
    expect(logLines(w)).toEqual(['Unpacking', 'Downloading the node', 'Check dependencies...', 'first\nsecond'])
    expect(console.log).toHaveBeenCalledWith('install-output: Downloading the node')
  })
})

describe('an install', () => {
  it('logs how long the script took', async () => {
    const w = await clickInstall('install', () => new Promise((resolve) => setTimeout(resolve, 65000, 'done')))
    await elapse(64999)
    expect(logLines(w)).toEqual(['Check dependencies...'])
    await elapse(1)
    expect(logLines(w)).toEqual(['Finished dependencies check in 1m', 'Check dependencies...'])
  })

  it('hands over about 6 s after the script when the third probe answers', async () => {
    let probes = 0
    fake.handle('check_gui', () => (++probes < 3 ? Promise.reject(NOT_AVAILABLE) : 'OK'))
    const w = await clickInstall('install', () => 'installed')
    await elapse(5999)
    expect(probes).toBe(2)
    expect(go).not.toHaveBeenCalled()
    await elapse(1)
    expect(fake.maximized).toBe(1)
    expect(go).toHaveBeenCalledExactlyOnceWith(nodeGuiAddress)
    expect(logLines(w).filter((l) => l === WAITING)).toHaveLength(1)
    expect(logLines(w)[0]).toBe(WAITING)
    expect(console.log).toHaveBeenCalledWith('check_gui: OK')

    // Handed over: no more probes, and the deadline never fires.
    await elapse(310000)
    expect(probes).toBe(3)
    expect(fake.maximized).toBe(1)
    expect(go).toHaveBeenCalledOnce()
    expect(text(w, '#busy-title')).toBe('Kelvora is being installed...')
  })

  it('starts a probe every 2 s while earlier ones are still out, and hands over once', async () => {
    const probes: Deferred<string>[] = []
    fake.handle('check_gui', () => {
      const probe = deferred<string>()
      probes.push(probe)
      return probe.promise
    })
    const w = await clickInstall('start', () => 'started')
    await elapse(6000)
    expect(probes).toHaveLength(3)
    expect(logLines(w)[0]).toBe('Finished dependencies check in 0ms')

    probes[0]!.reject(NOT_AVAILABLE)
    await flushPromises()
    expect(logLines(w)[0]).toBe(WAITING)
    probes[1]!.resolve('OK')
    probes[2]!.resolve('OK')
    await flushPromises()
    expect(fake.maximized).toBe(1)
    expect(go).toHaveBeenCalledExactlyOnceWith(nodeGuiAddress)
    await elapse(300000)
    expect(probes).toHaveLength(3)
    expect(go).toHaveBeenCalledOnce()
  })

  // The deadline counts from the script's answer, not from the click: a slow script must not
  // shorten the wait for the node's interface.
  it.each([[0], [65000]])(
    'gives up 5 minutes after a script of %i ms when the interface never answers',
    async (scriptMs) => {
      fake.handle('check_gui', () => Promise.reject(NOT_AVAILABLE))
      const w = await clickInstall('install', () => new Promise((resolve) => setTimeout(resolve, scriptMs, 'installed')))
      fake.emit('status', 'Starting the node...')
      await elapse(scriptMs + 299999)
      expect(text(w, '#busy-title')).toBe('Kelvora is being installed...')
      expect(logLines(w).filter((l) => l === WAITING)).toHaveLength(1)
      expect(guiCalls()).toBe(149)

      await elapse(1)
      // Exactly one last probe at the deadline, and none beside it.
      expect(guiCalls()).toBe(150)
      expect(w.find('#busy-title').exists()).toBe(false)
      expect(text(w, '#install-process')).toBe('Install error')
      expect(text(w, '#greet-msg')).toBe(`Install error: ${NOT_AVAILABLE}`)
      expect(spinnerShown(w)).toBe(false)
      expect(installButton(w).text()).toBe('Install Kelvora Node')
      expect(installButton(w).element.disabled).toBe(false)
      await elapse(20000)
      expect(guiCalls()).toBe(150)
      expect(go).not.toHaveBeenCalled()
    },
  )

  it('hands over when the interface first answers the last probe at the deadline', async () => {
    fake.handle('check_gui', () => (guiCalls() < 150 ? Promise.reject(NOT_AVAILABLE) : 'OK'))
    const w = await clickInstall('install', () => 'installed')
    await elapse(299999)
    expect(go).not.toHaveBeenCalled()
    await elapse(1)
    expect(fake.maximized).toBe(1)
    expect(go).toHaveBeenCalledExactlyOnceWith(nodeGuiAddress)
    expect(text(w, '#busy-title')).toBe('Kelvora is being installed...')
    expect(w.text()).not.toContain('Install error')
  })

  it.each([
    ['a text', 'Access is denied.', 'Error: Access is denied.'],
    ['an Error', new Error('script crashed'), 'Error: script crashed'],
    ['another value', { code: 5 }, 'Error: {"code":5}'],
  ])('a failed script (%s) is shown, offers the button again and probes nothing', async (_case, error, shown) => {
    const script = deferred<string>()
    const w = await clickInstall('update', () => script.promise)
    fake.emit('status', 'Installing WSL...')
    script.reject(error)
    await flushPromises()
    expect(text(w, '#install-process')).toBe('Error')
    expect(text(w, '#greet-msg')).toBe(shown)
    expect(spinnerShown(w)).toBe(false)
    expect(installButton(w).text()).toBe('Update Kelvora Node')
    expect(installButton(w).element.disabled).toBe(false)
    expect(console.error).toHaveBeenCalledWith(error)
    await elapse(10000)
    expect(guiCalls()).toBe(0)
  })

  it('a new click after a failure starts over and keeps the log', async () => {
    let runs = 0
    fake.handle('check_gui', () => new Promise(() => {}))
    const w = await clickInstall('install', () => (++runs === 1 ? Promise.reject('no network') : 'installed'))
    await installButton(w).trigger('click')
    await flushPromises()
    expect(runs).toBe(2)
    expect(logLines(w)).toEqual([
      'Finished dependencies check in 0ms',
      'Check dependencies...',
      'Check dependencies...',
    ])
    await elapse(2000)
    expect(guiCalls()).toBe(1)
  })

  it.each([
    ['after the script answered', true],
    ['while the script still runs', false],
  ])('leaving the page stops the probes (%s)', async (_case, scriptEndsFirst) => {
    const script = deferred<string>()
    fake.handle('check_gui', () => Promise.reject(NOT_AVAILABLE))
    const w = await clickInstall('install', () => script.promise)
    if (scriptEndsFirst) script.resolve('installed')
    await flushPromises()
    w.unmount()
    view = undefined
    script.resolve('installed')
    await elapse(310000)
    expect(guiCalls()).toBe(0)
    expect(go).not.toHaveBeenCalled()
  })
})

describe('the menu actions', () => {
  it.each([
    ['stop', 'stop_daemon', 'Stopping Kelvora'],
    ['uninstall', 'uninstall_daemon', 'Uninstalling Kelvora'],
  ])('?action=%s runs %s, then loads the start page', async (action, command, title) => {
    const done = deferred<string>()
    fake.handle(command, () => done.promise)
    fake.handle('check_install', () => deferred().promise)
    const commandsAtReload: string[][] = []
    go.mockImplementation(() => void commandsAtReload.push(fake.commands()))
    const w = await mountHome(`?action=${action}`)
    expect(text(w, '#busy-title')).toBe(title)
    expect(logLines(w)).toEqual([`${title}...`])
    expect(fake.commands()).toEqual([command])
    expect(go).not.toHaveBeenCalled()

    await elapse(1500)
    done.resolve('Kelvora has been stopped')
    await flushPromises()
    expect(logLines(w)).toEqual([`${title} finished in 2s`, `${title}...`])
    expect(go).toHaveBeenCalledExactlyOnceWith('/')
    expect(commandsAtReload).toEqual([[command, 'check_install']])
  })

  it.each([
    ['stop', 'stop_daemon', 'Stopping Kelvora', 'stop script exited with code 4'],
    ['uninstall', 'uninstall_daemon', 'Uninstalling Kelvora', 'uninstall script exited with code 1'],
  ])('a failed %s stays on screen and never hands over', async (action, command, title, error) => {
    const done = deferred<string>()
    fake.handle(command, () => done.promise)
    // The node still answers: a check after the failure would send the window to it.
    fake.handle('check_install', () => 'OK')
    fake.handle('install_deps', () => deferred().promise)
    const w = await mountHome(`?action=${action}`)
    fake.emit('status', 'Stopping...')
    fake.emit('install-output', 'the script says why')
    await flushPromises()
    expect(text(w, '#busy-title')).toBe(title)
    done.reject(error)
    await flushPromises()

    const shown = () => ({
      busy: w.find('#busy-title').exists(),
      status: text(w, '#install-process'),
      output: text(w, '#greet-msg'),
      spinner: spinnerShown(w),
    })
    const failed = { busy: false, status: 'Error', output: `Error: ${error}`, spinner: false }
    expect(shown()).toEqual(failed)
    expect(console.error).toHaveBeenCalledWith(error)
    // A later Reload from the menu checks afresh rather than running the action again.
    expect(window.location.pathname + window.location.search).toBe('/index.html')

    await elapse(60000)
    expect(shown()).toEqual(failed)
    expect(fake.commands()).toEqual([command])
    expect(go).not.toHaveBeenCalled()
    expect(fake.maximized).toBe(0)

    // Until the user acts: the button is there, and what it starts is not the failed action.
    await installButton(w).trigger('click')
    await flushPromises()
    expect(text(w, '#busy-title')).toBe('')
    expect(fake.commands()).toEqual([command, 'install_deps'])
  })
})
