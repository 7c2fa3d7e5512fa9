import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import Input from './Input.vue'

describe('Input', () => {
  it('works with two-way binding', async () => {
    const wrapper = mount(Input, {
      props: {
        modelValue: 'first',
        'onUpdate:modelValue': (value: string) => wrapper.setProps({ modelValue: value }),
      },
    })
    const field = wrapper.get('input')
    expect((field.element as HTMLInputElement).value).toBe('first')

    await field.setValue('typed ')
    expect(wrapper.emitted('update:modelValue')).toEqual([['typed ']])
    expect(wrapper.props('modelValue')).toBe('typed ')

    await wrapper.setProps({ modelValue: 'from outside' })
    expect((field.element as HTMLInputElement).value).toBe('from outside')
  })

  it('gives its attributes to the field and its wrapper class to the wrapper', () => {
    const wrapper = mount(Input, {
      props: { wrapperClass: 'mt-2' },
      attrs: { name: 'email', placeholder: 'Your Name', class: 'extra' },
    })
    expect(wrapper.classes()).toEqual(['wrapper', 'mt-2'])
    expect(wrapper.attributes('placeholder')).toBeUndefined()
    expect(wrapper.get('input').attributes()).toMatchObject({
      name: 'email',
      id: 'email',
      placeholder: 'Your Name',
    })
    expect(wrapper.get('input').classes()).toContain('extra')
  })

  it.each([
    { what: 'with a name', label: 'Name', attrs: { name: 'name' }, labelFor: 'name', fieldId: 'name' },
    { what: 'with a name and an id', label: 'Name', attrs: { name: 'n', id: 'i' }, labelFor: 'n', fieldId: 'i' },
    { what: 'without a name', label: 'Name', attrs: {}, labelFor: '', fieldId: undefined },
    { what: 'without a label', label: '', attrs: { name: 'name' }, labelFor: null, fieldId: 'name' },
  ])('labels the field $what', ({ label, attrs, labelFor, fieldId }) => {
    const wrapper = mount(Input, { props: { label }, attrs })
    const element = wrapper.find('label')
    if (labelFor === null) {
      expect(element.exists()).toBe(false)
    } else {
      expect(element.text()).toBe(label)
      expect(element.attributes('for')).toBe(labelFor)
    }
    expect(wrapper.get('input').attributes('id')).toBe(fieldId)
  })

  it.each([
    { props: {}, red: false, message: null },
    { props: { hasError: true }, red: true, message: null },
    { props: { errorMsg: 'A name is needed' }, red: true, message: 'A name is needed' },
    { props: { hasError: true, errorMsg: 'Too long' }, red: true, message: 'Too long' },
  ])('shows an error for $props', ({ props, red, message }) => {
    const wrapper = mount(Input, { props })
    const ring = wrapper.get('input').classes('ring-[rgb(239_68_68)]')
    expect(ring).toBe(red)
    const shown = wrapper.find('p')
    expect(shown.exists() ? shown.text() : null).toBe(message)
  })
})
