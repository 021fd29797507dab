// Text formatters shared by the views. Halves round up everywhere ("an exact half rounds up"),
// which Number.prototype.toFixed does not do (1.45.toFixed(1) is "1.4"), so the rounding is done on
// whole numbers: BigInt for byte counts, integer arithmetic for seconds and minutes.

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// Nearest whole number of num / den for whole num >= 0 and den > 0, a half rounding up.
function div_half_up(num, den) {
  return (num + den / 2n) / den;
}

function bytes_of_whole(n) {
  let unit = 0;
  let den = 1000n;
  const big = BigInt(n);
  // The unit is chosen before rounding: 999,999 bytes are 999.999 KB and so read 1000 KB.
  while (unit < UNITS.length - 1 && big >= den * 1000n) {
    den *= 1000n;
    unit += 1;
  }
  if (big >= den * 100n) return `${div_half_up(big, den)} ${UNITS[unit]}`;
  const tenths = div_half_up(big * 10n, den);
  return `${tenths / 10n}.${tenths % 10n} ${UNITS[unit]}`;
}

// x >= 0 with exactly one decimal, a half rounding up. Scaling by ten first keeps a decimal half
// such as 1.45 (stored a hair below 1.45) on its half, where toFixed sees it below and rounds down.
export function format_tenths(x) {
  const tenths = Math.floor(x * 10 + 0.5);
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}

// A fraction (a transfer rate) never lies exactly on a half once divided by a power of 1000, so
// ordinary floating rounding gives the same answer here.
function bytes_of_fraction(n) {
  let unit = 0;
  let value = n / 1000;
  while (unit < UNITS.length - 1 && value >= 1000) {
    value /= 1000;
    unit += 1;
  }
  if (value >= 100) return `${Math.floor(value + 0.5)} ${UNITS[unit]}`;
  return `${format_tenths(value)} ${UNITS[unit]}`;
}

export function format_bytes(n) {
  if (n < 1000) return `${n} bytes`;
  return Number.isInteger(n) ? bytes_of_whole(n) : bytes_of_fraction(n);
}

// Below 1000 bytes per second the rate is written as whole bytes, a half rounding up.
export function format_rate(r) {
  if (!(r > 0)) return '';
  return `${format_bytes(r < 1000 ? Math.floor(r + 0.5) : r)}/s`;
}

export function format_time_left(rest, rate) {
  if (!(rate > 0)) return '';
  const s = Math.max(0, Math.ceil(rest / rate));
  if (s < 60) return `${s} s left`;
  const m = Math.floor((s + 30) / 60);
  if (m < 60) return `${m} min left`;
  return `${Math.floor(m / 60)} h ${m % 60} min left`;
}

export function format_checked_age(checked_ms, now_ms) {
  if (checked_ms === null || checked_ms === undefined) return 'Not checked yet';
  const s = Math.max(0, Math.floor((now_ms - checked_ms + 500) / 1000));
  if (s < 5) return 'Checked just now';
  if (s < 60) return `Checked ${s} s ago`;
  return `Checked ${Math.floor((s + 30) / 60)} min ago`;
}

const WHEN = new Intl.DateTimeFormat(undefined, {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});

// A value that cannot be read as a date is shown as it was given, never as "Invalid Date": the
// text still tells the user what the service said, and claims no time of its own.
export function format_when(value) {
  if (value === undefined || value === null || value === '' || value === 0) return 'Never';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return WHEN.format(date);
}

// ⌊done ÷ total × 100⌋, 0 for an empty total.
export function percent(done, total) {
  if (!(total > 0)) return 0;
  return Math.floor((done * 100) / total);
}
