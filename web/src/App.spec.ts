import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import App from './App.vue'

describe('App', () => {
  it('shows the product name and the logo', () => {
    const app = mount(App)
    expect(app.get('h1').text()).toBe('Kelvora')
    expect(app.get('img').attributes('src')).toMatch(/kelvora\.png$/)
  })
})
