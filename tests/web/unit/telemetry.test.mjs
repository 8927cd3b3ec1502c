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
