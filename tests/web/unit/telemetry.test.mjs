// Reading the server's telemetry documents. The page runs in a browser; here xmldom's
// DOMParser stands in for the browser's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DOMParser } from '@xmldom/xmldom';
import { parseTelemetry, positionLines, positionOf, rotationOf } from '../../../web/page/telemetry.js';

// Quiet about the malformed documents of the table.
class Parser extends DOMParser {
  constructor() {
    super({ onError: () => {} });
  }
}

const parse = (xml) => parseTelemetry(xml, Parser);

function gps(fields) {
  const body = Object.entries(fields).map(([name, value]) => `<${name}>${value}</${name}>`).join('');
  return `<?xml version="1.0" encoding="UTF-8"?><GPS>${body}</GPS>`;
}

test('a record\'s values, with the latitude from the element named longitude', () => {
  const t = parse(gps({ speed: '41', pos: '25° 01′ 58.80″ N&lt;br/&gt;121° 33′ 55.44″ E', longitude: '25.0330',
    latitude: '121.5654', time: '16:30:05', date: '2014/05/01', direction: 'rotate(84deg)', direction_str: 'E',
    angle: '084', gyroX: '12', gyroY: '-3', gyroZ: '1024' }));
  assert.deepEqual(t, { nochange: false, speed: '41', pos: '25° 01′ 58.80″ N<br/>121° 33′ 55.44″ E', lat: '25.0330',
    lon: '121.5654', time: '16:30:05', date: '2014/05/01', direction: 'rotate(84deg)', sector: 'E', angle: '084',
    gyroX: '12', gyroY: '-3', gyroZ: '1024' });
});

test('nochange, missing values and documents that are none', () => {
  const cases = [
    ['<?xml version="1.0" encoding="UTF-8"?><GPS><nochange/></GPS>', { nochange: true }],
    ['<GPS><speed>7</speed></GPS>', { nochange: false, speed: '7', pos: '', lat: '', lon: '', time: '', date: '',
      direction: '', sector: '', angle: '', gyroX: '', gyroY: '', gyroZ: '' }],
    ['<Other><speed>7</speed></Other>', null],
    ['<GPS><speed>7</speed>', null],
    ['not a document', null],
    ['', null],
  ];
  for (const [xml, expected] of cases) assert.deepEqual(parse(xml), expected, xml);
});

test('a position only for real coordinates', () => {
  const cases = [
    [['25.0330', '121.5654'], [25.033, 121.5654]],
    [['-33.8688', '-151.2093'], [-33.8688, -151.2093]],
    [['90.0', '180.0'], [90, 180]],
    // The no-fix values of the device.
    [['0.000', '000.00'], null],
    [['0.0', '0.0'], null],
    [['', ''], null],
    [['25', '121'], null],
    [['91.0', '10.0'], null],
    [['10.0', '180.5'], null],
    [['25.0x', '121.5'], null],
  ];
  for (const [[lat, lon], expected] of cases) assert.deepEqual(positionOf({ lat, lon }), expected, `${lat},${lon}`);
});

test('the heading from the rotation, else from the angle', () => {
  const cases = [
    [['rotate(84deg)', '084'], 84],
    [[' rotate(-12.5deg) ', '0'], -12.5],
    [['rotate(84rad)', '090'], 90],
    [['', '270'], 270],
    [['skew(4deg)', 'x'], 0],
    [['', ''], 0],
  ];
  for (const [[direction, angle], expected] of cases) assert.equal(rotationOf(direction, angle), expected, direction);
});

test('the position text splits at its line break', () => {
  const cases = [
    ['25° N<br/>121° E', ['25° N', '121° E']],
    ['25° N<BR>121° E', ['25° N', '121° E']],
    ['25° N<br />121° E<br/>more', ['25° N', '121° E more']],
    ['one line', ['one line', '']],
    ['', ['', '']],
  ];
  for (const [pos, lines] of cases) assert.deepEqual(positionLines(pos), lines, pos);
});

// Positions as people read them, from the fix's decimal degrees: seconds always below 60,
// the rounding of the hundredths carried into the minute and the degree.
test('positions in degrees, minutes and seconds, or in decimal degrees', async () => {
  const { dmsOf, positionTexts, DEFAULT_SETTINGS } = await import('../../../web/page/units.js');
  const { setLanguage } = await import('../../../web/page/texts.js');
  const { telemetryPosition } = await import('../../../web/page/telemetry.js');
  const dms = { ...DEFAULT_SETTINGS, positionFormat: 'dms' };
  const decimal = { ...DEFAULT_SETTINGS, positionFormat: 'decimal' };
  const cases = [
    // The sentence 4807.0380 N 01131.0000 E as the reply's decimal degrees.
    [[48.117298, 11.516666], dms, 'en', ['48° 07′ 02.27″ N', '011° 31′ 00.00″ E']],
    // 12133.9536 E: 33.9536 minutes are 33′ 57.22″, not 33′ 95.36″.
    [[25.033, 121.565893], dms, 'en', ['25° 01′ 58.80″ N', '121° 33′ 57.21″ E']],
    [[24 + 59 / 60 + 59.999 / 3600, 10 + 30 / 60 + 59.996 / 3600], dms, 'en', ['25° 00′ 00.00″ N', '010° 31′ 00.00″ E']],
    [[24 + 59 / 60 + 59.994 / 3600, 0], dms, 'en', ['24° 59′ 59.99″ N', '000° 00′ 00.00″ E']],
    [[-33.866667, -70.25], dms, 'en', ['33° 52′ 00.00″ S', '070° 15′ 00.00″ W']],
    [[48.117298, 11.516666], dms, 'fr', ['48° 07′ 02,27″ N', '011° 31′ 00,00″ E']],
    [[48.117298, 11.516666], decimal, 'en', ['48.117298° N', '11.516666° E']],
    [[-33.866665, -70.25], decimal, 'fr', ['33,866665° S', '70,250000° W']]
  ];
  try {
    for (const [position, settings, language, lines] of cases) {
      setLanguage(language);
      assert.deepEqual(positionTexts(position, settings), lines, `${position} ${settings.positionFormat} ${language}`);
    }
  } finally {
    setLanguage('en');
  }
  // Over a sweep of angles the seconds stay below 60 and the parts give the angle back.
  for (let i = 0; i <= 20000; ++i) {
    const angle = i * 0.00899999;
    const { degrees, minutes, seconds } = dmsOf(angle);
    assert.ok(seconds < 60 && minutes < 60 && seconds >= 0, String(angle));
    assert.ok(Math.abs(degrees + minutes / 60 + seconds / 3600 - angle) <= 0.0051 / 3600, String(angle));
  }
  // Without a fix the document's dashes stay.
  const noFix = { pos: '--° --′ --.--″ -<br/>---° --′ --.--″ -', position: null };
  assert.deepEqual(telemetryPosition(noFix, dms), ['--° --′ --.--″ -', '---° --′ --.--″ -']);
});
