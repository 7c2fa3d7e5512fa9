import ms from 'ms'

// A duration in milliseconds in the short form: "999ms", "2s", "1m", "3h", "1d".
export function formatDuration(milliseconds: number): string {
  return ms(milliseconds)
}
