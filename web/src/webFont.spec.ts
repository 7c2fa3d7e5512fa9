import { afterEach, describe, expect, it, vi } from 'vitest'
import { loadWebFont } from './webFont'

const fontLinks = () => document.head.querySelectorAll('link[data-web-font]')

afterEach(() => {
  fontLinks().forEach((link) => link.remove())
  vi.restoreAllMocks()
})

describe('loadWebFont', () => {
  it('adds the font style sheet only after the page has loaded, once', () => {
    vi.spyOn(document, 'readyState', 'get').mockReturnValue('interactive')
    loadWebFont('https://fonts.example.test/css2?family=Manrope:wght@200..800&display=swap')
    expect(fontLinks()).toHaveLength(0)

    window.dispatchEvent(new Event('load'))
    window.dispatchEvent(new Event('load'))
    const links = [...fontLinks()] as HTMLLinkElement[]
    expect(links.map((l) => [l.rel, l.href])).toEqual([
      ['stylesheet', 'https://fonts.example.test/css2?family=Manrope:wght@200..800&display=swap'],
    ])
  })

  it('adds it at once to a page that has already loaded', () => {
    vi.spyOn(document, 'readyState', 'get').mockReturnValue('complete')
    loadWebFont('https://fonts.example.test/a.css')
    expect(fontLinks()).toHaveLength(1)
  })
})
