import { describe, expect, it } from 'vitest'
import { formatDuration } from './formatDuration'

describe('formatDuration', () => {
  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [1000, '1s'],
    [1499, '1s'],
    [1500, '2s'],
    [59999, '60s'],
    [60000, '1m'],
    [65000, '1m'],
    [89999, '1m'],
    [90000, '2m'],
    [3600000, '1h'],
    [5400000, '2h'],
    [86400000, '1d'],
    [129600000, '2d'],
    [-999, '-999ms'],
    [-1500, '-1s'],
    [-1501, '-2s'],
    [-86400000, '-1d'],
  ])('%d ms reads %s', (milliseconds, text) => {
    expect(formatDuration(milliseconds)).toBe(text)
  })
})
