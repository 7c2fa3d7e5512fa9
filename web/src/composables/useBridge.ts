import type { KelvoraBridge, KelvoraEvent } from '../bridge'

export type { KelvoraEvent } from '../bridge'

export class NoBridgeError extends Error {
  constructor(what: string) {
    super(`${what}: the page is not running inside the installer window`)
    this.name = 'NoBridgeError'
  }
}

function bridge(): KelvoraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KELVORA__
}

// Calls the backend command `name`; the members of `args` become its named arguments.
export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const shell = bridge()
  if (!shell) return Promise.reject(new NoBridgeError(`cannot call ${name}`))
  return shell.invoke(name, args ?? {}) as Promise<T>
}

// Subscribes `handler` to an event the backend sends to every window. Resolves with the
// function that ends the subscription.
export function listen<T = unknown>(
  event: string,
  handler: (e: KelvoraEvent<T>) => void,
): Promise<() => void> {
  const shell = bridge()
  if (!shell) return Promise.reject(new NoBridgeError(`cannot listen to ${event}`))
  return shell.listen(event, handler as (e: KelvoraEvent) => void)
}

// Opens `url` in the system's default browser. In an ordinary browser (development without the
// installer window) it opens a browser window instead, in `target`.
export function open(url: string, target?: string): Promise<void> {
  const shell = bridge()
  if (shell) return shell.open(url)
  window.open(url, target)
  return Promise.resolve()
}

// Maximises the installer window.
export function maximizeWindow(): Promise<void> {
  const shell = bridge()
  if (!shell) return Promise.reject(new NoBridgeError('cannot maximize the window'))
  return shell.window.maximize()
}

export function useBridge() {
  return { invoke, listen, open, maximizeWindow }
}
