// The object the installer window injects into every page before the page's own scripts run.
// A page opened in an ordinary browser has none.

export interface KelvoraEvent<T = unknown> {
  event: string
  payload: T
}

export interface KelvoraBridge {
  // Calls a backend command; resolves with its JSON result, rejects with its error value.
  invoke(cmd: string, args?: object): Promise<unknown>
  // Subscribes to an event sent to every window; resolves with the function that unsubscribes.
  listen(event: string, handler: (e: KelvoraEvent) => void): Promise<() => void>
  // Opens the address in the system's default browser.
  open(url: string): Promise<void>
  window: {
    maximize(): Promise<void>
  }
}

declare global {
  interface Window {
    __KELVORA__?: KelvoraBridge
  }
}
