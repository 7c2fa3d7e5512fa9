// Addresses the build gives the web UI (from the build's settings; see cmake/Settings.cmake).
// The fallbacks are the default settings, for the development server and the tests.

function setting(value: string | undefined, fallback: string): string {
  return value && value.length > 0 ? value : fallback
}

// The product's home page and tracker page, opened from the navigation bar.
export const homePageUrl = setting(import.meta.env.VITE_KELVORA_HOME_PAGE_URL, 'https://kelvora.network')
export const trackerPageUrl = setting(
  import.meta.env.VITE_KELVORA_TRACKER_PAGE_URL,
  'https://tracker.kelvora.network',
)

// The node's own web interface, where the window goes once the node answers (the address the
// backend's `check_gui` probes).
export const nodeGuiAddress = setting(
  import.meta.env.VITE_KELVORA_NODE_GUI_ADDRESS,
  'http://localhost:44004',
)
