import type { VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createAppRouter } from './router'
import { mountApp } from './testing/mountApp'
import HomeView from './views/HomeView.vue'

let app: VueWrapper | undefined

afterEach(() => {
  app?.unmount()
  app = undefined
})

describe('router', () => {
  it.each(['/', '/index.html'])('%s is the home route', (path) => {
    const route = createAppRouter().resolve(path)
    expect(route.name).toBe('home')
    expect(route.matched.map((r) => r.components?.default)).toEqual([HomeView])
  })

  // The window starts at /index.html, the menu adds the action, the home view goes back to /.
  it.each([
    { url: '/', path: '/', search: '' },
    { url: '/index.html', path: '/index.html', search: '' },
    { url: '/index.html?action=stop', path: '/index.html', search: '?action=stop' },
    { url: '/?action=uninstall', path: '/', search: '?action=uninstall' },
  ])('the page loaded at $url shows the home view and keeps its address', async ({ url, path, search }) => {
    const mounted = await mountApp(url)
    app = mounted.wrapper
    expect(app.findComponent(HomeView).exists()).toBe(true)
    expect(mounted.router.currentRoute.value.name).toBe('home')
    expect(window.location.pathname).toBe(path)
    expect(window.location.search).toBe(search)
  })
})
