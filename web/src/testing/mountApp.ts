// Mounts the whole web UI (frame, router, toasts) at a page address, as the window loads it, for
// tests of the frame's pieces. The home view's own commands stay outstanding, so that only what
// a test drives happens.
import { flushPromises, mount } from '@vue/test-utils'
import Notifications from '@kyvg/vue3-notification'
import App from '../App.vue'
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
