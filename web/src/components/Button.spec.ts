import { mount } from '@vue/test-utils'
import { h } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import Button from './Button.vue'
import Spinner from './Spinner.vue'

describe('Button', () => {
  it.each([
    { attrs: {}, id: 'btn' },
    { attrs: { id: 'install-btn' }, id: 'install-btn' },
  ])('has the id $id', ({ attrs, id }) => {
    const wrapper = mount(Button, { attrs })
    expect(wrapper.element.id).toBe(id)
    expect(wrapper.findAll('[id]')).toHaveLength(1)
  })

  it.each([
    { props: {}, classes: ['btn', 'primary', 'filled'] },
    { props: { type: 'error' }, classes: ['btn', 'error', 'filled'] },
    { props: { type: 'success', outlined: true }, classes: ['btn', 'success', 'outlined'] },
    { props: { type: 'info' }, classes: ['btn', 'info', 'filled'] },
    { props: { type: 'warning', outlined: true }, classes: ['btn', 'warning', 'outlined'] },
  ])('draws $props with the classes $classes', ({ props, classes }) => {
    const wrapper = mount(Button, { props, attrs: { class: 'w-full' } })
    expect(wrapper.classes()).toEqual([...classes, 'w-full'])
  })

  it('shows the spinner instead of its content while loading', async () => {
    const wrapper = mount(Button, { slots: { default: 'Install' } })
    expect(wrapper.findComponent(Spinner).exists()).toBe(false)
    expect(wrapper.text()).toBe('Install')

    await wrapper.setProps({ loading: true })
    expect(wrapper.findComponent(Spinner).classes()).toEqual(expect.arrayContaining(['h-4', 'w-4']))
    expect(wrapper.text()).toBe('')
  })

  it('passes clicks and disabled to the button, and never submits a form', async () => {
    const clicked = vi.fn()
    const submitted = vi.fn((e: Event) => e.preventDefault())
    const form = mount(() => h('form', { onSubmit: submitted }, [h(Button, { onClick: clicked }, () => 'Go')]), {
      attachTo: document.body,
    })
    await form.get('button').trigger('click')
    expect(clicked).toHaveBeenCalledTimes(1)
    expect(submitted).not.toHaveBeenCalled()
    form.unmount()

    const disabled = mount(Button, { attrs: { disabled: true, onClick: clicked } })
    expect(disabled.attributes('disabled')).toBeDefined()
    await disabled.trigger('click')
    expect(clicked).toHaveBeenCalledTimes(1)
  })
})
