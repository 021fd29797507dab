import { describe, expect, test } from 'vitest';
import {
  format_bytes,
  format_checked_age,
  format_rate,
  format_time_left,
  format_when,
} from '../../src/lib/format.js';

describe('format_bytes', () => {
  test.each([
    [0, '0 bytes'],
    [1, '1 bytes'],
    [999, '999 bytes'],
    [1000, '1.0 KB'],
    [1536, '1.5 KB'],
    [99_960, '100.0 KB'],
    [100_000, '100 KB'],
    [999_999, '1000 KB'],
    [1_500_000, '1.5 MB'],
    [1.5e15, '1500 TB'],
    [1.5e16, '15000 TB'],
    // Exact halves round up, where toFixed would round 1.45 down.
    [1450, '1.5 KB'],
    [1050, '1.1 KB'],
    [1_450_000, '1.5 MB'],
    [2_345_000_000, '2.3 GB'],
    [2_350_000_000, '2.4 GB'],
    [100_500, '101 KB'],
    [8_150_000_000_000, '8.2 TB'],
    [1449, '1.4 KB'],
  ])('%s bytes read %s', (n, text) => {
    expect(format_bytes(n)).toBe(text);
  });
});

describe('format_rate', () => {
  test.each([
    [0, ''],
    [-5, ''],
    [1_500_000, '1.5 MB/s'],
    [1_450_000, '1.5 MB/s'],
    [1234.5, '1.2 KB/s'],
    [512.4, '512 bytes/s'],
    // Engine rates are fractional: these tell rounding from truncating the tenths or flooring.
    [1289.7, '1.3 KB/s'],
    [9960.5, '10.0 KB/s'],
    [99_960.5, '100.0 KB/s'],
    [123_678.5, '124 KB/s'],
    [100_499.9, '100 KB/s'],
    [1_299_999.5, '1.3 MB/s'],
    [456_789_012.3, '457 MB/s'],
    [0.5, '1 bytes/s'],
  ])('%s bytes per second read "%s"', (r, text) => {
    expect(format_rate(r)).toBe(text);
  });
});

describe('format_time_left', () => {
  test.each([
    [100, 0, ''],
    [100, -1, ''],
    [0, 10, '0 s left'],
    [59, 1, '59 s left'],
    [58.5, 1, '59 s left'],
    [60, 1, '1 min left'],
    [89, 1, '1 min left'],
    [90, 1, '2 min left'],
    [3569, 1, '59 min left'],
    [3570, 1, '1 h 0 min left'],
    [5000, 1, '1 h 23 min left'],
    [7200, 1, '2 h 0 min left'],
  ])('%s bytes at %s per second: "%s"', (rest, rate, text) => {
    expect(format_time_left(rest, rate)).toBe(text);
  });
});

describe('format_checked_age', () => {
  const now = 1_700_000_000_000;
  test.each([
    [null, 'Not checked yet'],
    [undefined, 'Not checked yet'],
    [now - 4400, 'Checked just now'],
    [now - 4500, 'Checked 5 s ago'],
    [now - 4600, 'Checked 5 s ago'],
    [now - 59_499, 'Checked 59 s ago'],
    [now - 59_600, 'Checked 1 min ago'],
    [now - 89_499, 'Checked 1 min ago'],
    [now - 89_500, 'Checked 2 min ago'],
    [now + 30_000, 'Checked just now'],
    [now - 7_200_000, 'Checked 120 min ago'],
  ])('checked at %s: "%s"', (checked, text) => {
    expect(format_checked_age(checked, now)).toBe(text);
  });
});

describe('format_when', () => {
  test.each([[undefined], [null], [''], [0]])('%s reads Never', (value) => {
    expect(format_when(value)).toBe('Never');
  });

  test('a timestamp and its milliseconds read the same, without year or seconds', () => {
    const text = format_when('2024-03-05T14:07:09Z');
    expect(text).toBe(format_when(Date.parse('2024-03-05T14:07:09Z')));
    expect(text).not.toContain('2024');
    expect(text).not.toContain(':09');
    expect(text).toMatch(/\d{2}.\d{2}/);
  });

  test('a value that is no date is shown as given', () => {
    expect(format_when('soon-ish')).toBe('soon-ish');
    expect(format_when(Number.NaN)).toBe('NaN');
    expect(format_when('soon-ish')).not.toContain('Invalid');
  });
});
