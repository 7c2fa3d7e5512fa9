// Mounts the whole web UI (frame, router, toasts) at a page address, as the window loads it, for
// tests of the frame's pieces. The home view's own commands stay outstanding, so that only what
// a test drives happens.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import Notifications from '@kyvg/vue3-notification'
import { afterEach, beforeEach, vi } from 'vitest'
import App from '../App.vue'
import { useReportBugPanel } from '../composables/useReportBugPanel'
import { createAppRouter } from '../router'
import { deferred, installFakeBridge, type FakeBridge } from './fakeBridge'

const homeViewCommands = ['check_install', 'check_gui', 'install_deps', 'stop_daemon', 'uninstall_daemon']

export async function mountApp(url = '/index.html', fake: FakeBridge = installFakeBridge()) {
  for (const cmd of homeViewCommands) fake.handle(cmd, () => deferred().promise)
  window.history.replaceState(null, '', url)
  const router = createAppRouter()
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [router, Notifications] } })
  await router.isReady()
  await flushPromises()
  return { wrapper, router, fake }
}

// For a test file of the frame: mounts the whole page at "/index.html" before each test and
// unmounts it after, closing the shared bug-report panel. Read `app` and `fake` inside the tests.
export function mountAppForEachTest() {
  const page = {} as { app: VueWrapper; fake: FakeBridge }
  beforeEach(async () => {
    page.fake = installFakeBridge()
    ;({ wrapper: page.app } = await mountApp('/index.html', page.fake))
  })
  afterEach(() => {
    page.app.unmount()
    useReportBugPanel().show.value = false
    vi.restoreAllMocks()
  })
  return page
}

// The navigation bar's button with the text `text`.
export function navButton(app: VueWrapper, text: string) {
  const button = app.findAll('#nav button').find((b) => b.text() === text)
  if (!button) throw new Error(`no navigation button ${text}`)
  return button
}
