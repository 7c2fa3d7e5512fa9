// A stand-in for the object the installer window injects as `window.__KELVORA__`, for the web
// UI's tests (Vitest, and the browser tests, which inject it into the built page).
//
// Each command is answered by the handler the test sets with `handle`: its return value (or the
// value its promise resolves with) is the command's result, and a thrown or rejected value is the
// command's error value, as the backend's texts are. A command without a handler fails with the
// backend's "command <name> not found".
import type { KelvoraBridge, KelvoraEvent } from '../bridge'

export type CommandHandler = (args: Record<string, unknown>) => unknown

export interface FakeCall {
  cmd: string
  args: Record<string, unknown>
}

export interface FakeBridge {
  readonly bridge: KelvoraBridge
  // Every command call, in order.
  readonly calls: FakeCall[]
  // Every address given to `open`, in order.
  readonly opened: string[]
  // How many times the page asked to maximise the window.
  maximized: number
  // When set, `window.maximize` rejects with this value.
  maximizeError: unknown
  handle(cmd: string, handler: CommandHandler): void
  // Sends an event to every handler listening for it, as the backend's emit does.
  emit(event: string, payload: unknown): void
  // The names of the commands called so far, in order.
  commands(): string[]
}

export interface Deferred<T = unknown> {
  promise: Promise<T>
  resolve(value: T): void
  reject(error: unknown): void
}

// A promise the test settles when it chooses: a handler that returns `deferred().promise` keeps
// its command outstanding.
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function createFakeBridge(): FakeBridge {
  const handlers = new Map<string, CommandHandler>()
  const listeners = new Map<string, Set<(e: KelvoraEvent) => void>>()
  const fake: FakeBridge = {
    calls: [],
    opened: [],
    maximized: 0,
    maximizeError: undefined,
    handle(cmd, handler) {
      handlers.set(cmd, handler)
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload })
    },
    commands() {
      return fake.calls.map((c) => c.cmd)
    },
    bridge: {
      invoke(cmd, args) {
        const record = { ...((args ?? {}) as Record<string, unknown>) }
        fake.calls.push({ cmd, args: record })
        const handler = handlers.get(cmd)
        if (!handler) return Promise.reject(`command ${cmd} not found`)
        try {
          return Promise.resolve(handler(record))
        } catch (error) {
          return Promise.reject(error)
        }
      },
      listen(event, handler) {
        let set = listeners.get(event)
        if (!set) listeners.set(event, (set = new Set()))
        set.add(handler)
        return Promise.resolve(() => void set.delete(handler))
      },
      open(url) {
        fake.opened.push(url)
        return Promise.resolve()
      },
      window: {
        maximize() {
          fake.maximized += 1
          return fake.maximizeError === undefined
            ? Promise.resolve()
            : Promise.reject(fake.maximizeError)
        },
      },
    },
  }
  return fake
}

declare global {
  interface Window {
    // The fake itself, for tests that drive the page from outside it (the browser tests).
    __KELVORA_FAKE__?: FakeBridge
  }
}

// Puts a new fake in place of the installer window's object and returns it.
export function installFakeBridge(target: Window = window): FakeBridge {
  const fake = createFakeBridge()
  target.__KELVORA__ = fake.bridge
  target.__KELVORA_FAKE__ = fake
  return fake
}
