import type { VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { mountApp } from './testing/mountApp'
import HomeView from './views/HomeView.vue'

let app: VueWrapper | undefined

afterEach(() => {
  app?.unmount()
  app = undefined
})

describe('App', () => {
  it('puts the navigation bar above the routed view, then the toast outlet, with no panel', async () => {
    app = (await mountApp()).wrapper
    const page = app.get('.min-h-screen')
    const parts = [...page.element.children]
    expect(parts[0]).toBe(app.get('nav#nav').element)
    expect(parts[1]).toBe(app.findComponent(HomeView).element)
    expect(app.find('#report-bug').exists()).toBe(false)
    expect(app.find('.vue-notification-group').exists()).toBe(true)
  })
})
