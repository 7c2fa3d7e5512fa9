import { afterEach, describe, expect, it, vi } from 'vitest'
import type { KelvoraBridge } from '../bridge'
import { NoBridgeError, useBridge } from './useBridge'

function fakeBridge() {
  const unlisten = vi.fn()
  const bridge = {
    invoke: vi.fn<KelvoraBridge['invoke']>(async () => 'OK'),
    listen: vi.fn<KelvoraBridge['listen']>(async () => unlisten),
    open: vi.fn<KelvoraBridge['open']>(async () => undefined),
    window: { maximize: vi.fn<KelvoraBridge['window']['maximize']>(async () => undefined) },
  }
  window.__KELVORA__ = bridge
  return { bridge, unlisten }
}

afterEach(() => {
  delete window.__KELVORA__
  vi.restoreAllMocks()
})

describe('useBridge inside the installer window', () => {
  it('forwards a call with its arguments and hands back the answer', async () => {
    const { bridge } = fakeBridge()
    const { invoke } = useBridge()
    await expect(invoke('report_bug', { name: ' Ann ', description: 'x' })).resolves.toBe('OK')
    expect(bridge.invoke).toHaveBeenCalledWith('report_bug', { name: ' Ann ', description: 'x' })
  })

  it('sends an empty argument record for a call without arguments', async () => {
    const { bridge } = fakeBridge()
    await useBridge().invoke('check_install')
    expect(bridge.invoke).toHaveBeenCalledWith('check_install', {})
  })

  it('passes the backend error value through unchanged', async () => {
    const { bridge } = fakeBridge()
    bridge.invoke.mockRejectedValueOnce('GUI is not available')
    await expect(useBridge().invoke('check_gui')).rejects.toBe('GUI is not available')
  })

  it('subscribes the handler and returns the unsubscribe function', async () => {
    const { bridge, unlisten } = fakeBridge()
    const seen: unknown[] = []
    const stop = await useBridge().listen<string>('status', (e) => seen.push(e.payload))
    expect(bridge.listen).toHaveBeenCalledWith('status', expect.any(Function))
    const handler = bridge.listen.mock.calls[0]![1]
    handler({ event: 'status', payload: 'Checking components...' })
    expect(seen).toEqual(['Checking components...'])
    stop()
    expect(unlisten).toHaveBeenCalledOnce()
  })

  it('opens through the shell and never passes the target', async () => {
    const { bridge } = fakeBridge()
    const windowOpen = vi.spyOn(window, 'open').mockReturnValue(null)
    await useBridge().open('https://kelvora.network', '_blank')
    expect(bridge.open).toHaveBeenCalledWith('https://kelvora.network')
    expect(bridge.open.mock.calls[0]).toHaveLength(1)
    expect(windowOpen).not.toHaveBeenCalled()
  })

  it('maximises the window through the shell', async () => {
    const { bridge } = fakeBridge()
    await useBridge().maximizeWindow()
    expect(bridge.window.maximize).toHaveBeenCalledOnce()
  })
})

describe('useBridge in an ordinary browser', () => {
  it('opens a browser window with the address and the target', async () => {
    const windowOpen = vi.spyOn(window, 'open').mockReturnValue(null)
    await useBridge().open('https://kelvora.network/tracker', '_blank')
    expect(windowOpen).toHaveBeenCalledWith('https://kelvora.network/tracker', '_blank')
  })

  it.each([
    ['invoke', () => useBridge().invoke('check_install')],
    ['listen', () => useBridge().listen('status', () => {})],
    ['maximizeWindow', () => useBridge().maximizeWindow()],
  ])('%s rejects with a clear error', async (_name, call) => {
    await expect(call()).rejects.toBeInstanceOf(NoBridgeError)
  })
})
