// Telemetry on the page: the <GPS> documents of "/sd_player_GPS.html", "/open.html" and
// "/next.html" in the panel and on the map, <nochange/>, the no-fix values, values that
// look like markup; the polling of raw recordings and their end; .TS files through the
// real extractor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands,
  startupConf, answer, until, fakeVideo,
} from './harness.mjs';

let server;
let browser;
let drive;

before(async () => {
  const dir = tempFolder();
  drive = join(dir, 'drive one.TS');
  fixture('ts', '-o', drive, '--seconds', '8', '--size', '160x120');
  dated(drive, 2014, 5, 1, 16, 30);
  server = await startServer(['--recording', drive]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const HEAD = '<?xml version="1.0" encoding="UTF-8"?><GPS>';
const doc = (v) => HEAD + `<dts>0.000100</dts><gyroX>${v.gx}</gyroX><gyroY>${v.gy}</gyroY><gyroZ>${v.gz}</gyroZ>` +
  `<speed>${v.speed}</speed><pos>${v.pos}</pos><longitude>${v.lon}</longitude><latitude>${v.lat}</latitude>` +
  `<time>${v.time}</time><date>${v.date}</date><direction>${v.dir}</direction>` +
  `<direction_str>${v.sector}</direction_str><angle>${v.angle}</angle></GPS>`;
const FIX = doc({
  gx: '1.250000', gy: '-0.500000', gz: '0.035000', speed: '41',
  pos: '48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E', lon: '48.117298', lat: '11.516666',
  time: '6:30:00 PM Central European Summer Time', date: 'May 1, 2014', dir: 'rotate(84deg)', sector: 'E', angle: '84',
});
const NOFIX = doc({
  gx: '1.250000', gy: '-0.500000', gz: '0.035000', speed: '---',
  pos: '--° --′ --.--″ -&lt;br/&gt;---° --′ --.--″ -', lon: '0.000', lat: '000.00',
  time: '--:--:--', date: '--/--/----', dir: 'rotate(0deg)', sector: 'E', angle: '000',
});
const NOCHANGE = HEAD + '<nochange/></GPS>';
// Values a crafted recording could carry, escaped in the document as the program does.
const MARKUP = doc({
  gx: '&lt;script&gt;window.pwned=2&lt;/script&gt;', gy: '0', gz: '0', speed: '&lt;img src=x onerror="window.pwned=1"&gt;',
  // Without a fix the panel shows the document's position text, which must stay text.
  pos: '&lt;img src=x onerror=window.pwned=3&gt;&lt;br/&gt;&lt;b&gt;two&lt;/b&gt;', lon: '0.000', lat: '000.00',
  time: '&lt;i&gt;t&lt;/i&gt;', date: 'd', dir: 'rotate(9deg) translate(900px)', sector: 'S', angle: '181',
});

const panel = (page) => page.evaluate(() => {
  const t = (id) => document.getElementById(id).textContent;
  return {
    speed: t('tele-speed'), pos1: t('tele-pos-1'), pos2: t('tele-pos-2'), date: t('tele-date'), time: t('tele-time'),
    sector: t('tele-sector'), angle: t('tele-angle'), gyro: [t('tele-gyro-x'), t('tele-gyro-y'), t('tele-gyro-z')],
    fix: document.getElementById('tele-fix').className, arrow: document.getElementById('tele-arrow').style.transform,
    marker: marker ? [marker.getLatLng().lat, marker.getLatLng().lng] : null,
    track: track.getLatLngs().length,
  };
});

test('raw recordings: the polled documents in the panel and on the map, the end goes on to the next', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  const first = '/rec/one trip.sd';
  const second = '/rec/two.sd';
  await answer(page, '/conf.html', () => startupConf(server.port,
    [['+ 2014/05/01 16:30:00', first, '40'], ['2014/05/01 16:31:00', second, '40']]));
  let gps = NOCHANGE;
  let end = 'false';
  await answer(page, '/start_sd_player.html', () => '');
  await answer(page, '/sd_player_GPS.html', () => gps);
  await answer(page, '/video_end.html', (url) => {
    const reply = end;
    if (url.search.endsWith('&updata=true')) end = 'false';
    return reply;
  });
  await page.reload();
  await page.click('#rec-0');
  await until(() => commands(requests, '/start_sd_player.html').length === 1, 'the start');
  assert.equal(commands(requests, '/start_sd_player.html')[0].search, '?filepath=' + encodeURIComponent(first));
  await until(() => commands(requests, '/video_end.html').length > 0, 'the end poll');
  assert.equal(commands(requests, '/video_end.html')[0].search,
    '?filepath=' + encodeURIComponent(second) + '&updata=false');
  assert.equal(await page.getAttribute('body', 'class'), 'mode-sd');

  gps = FIX;
  await page.waitForFunction(() => document.getElementById('tele-speed').textContent === '41');
  assert.deepEqual(await panel(page), {
    // The position from the fix's degrees, seconds below 60 (the document's 03.80 are minute
    // decimals).
    speed: '41', pos1: '48° 07′ 02.27″ N', pos2: '011° 31′ 00.00″ E', date: 'May 1, 2014',
    time: '6:30:00 PM Central European Summer Time', sector: 'E', angle: '84',
    gyro: ['1.250000', '-0.500000', '0.035000'], fix: 'badge fix', arrow: 'rotate(84deg)',
    // "longitude" carries the latitude.
    marker: [48.117298, 11.516666], track: 1,
  });
  assert.equal(await page.isVisible('#map-status'), false);

  // <nochange/> keeps everything.
  gps = NOCHANGE;
  const polled = commands(requests, '/sd_player_GPS.html').length;
  await until(() => commands(requests, '/sd_player_GPS.html').length >= polled + 2, 'two more polls');
  assert.equal((await panel(page)).speed, '41');

  // No fix: the dashes are shown, the map keeps the last position.
  gps = NOFIX;
  await page.waitForFunction(() => document.getElementById('tele-speed').textContent === '---');
  const lost = await panel(page);
  assert.deepEqual([lost.pos1, lost.pos2, lost.date, lost.time, lost.fix, lost.arrow, lost.marker, lost.track],
    ['--° --′ --.--″ -', '---° --′ --.--″ -', '--/--/----', '--:--:--', 'badge nofix', 'rotate(0deg)',
      [48.117298, 11.516666], 1]);

  gps = MARKUP;
  await page.waitForFunction(() => document.getElementById('tele-sector').textContent === 'S');
  const marked = await panel(page);
  assert.equal(marked.speed, '<img src=x onerror="window.pwned=1">');
  assert.equal(marked.pos1, '<img src=x onerror=window.pwned=3>');
  assert.equal(marked.pos2, '<b>two</b>');
  assert.equal(marked.gyro[0], '<script>window.pwned=2</script>');
  assert.equal(marked.time, '<i>t</i>');
  assert.equal(marked.arrow, 'rotate(181deg)');  // not the document's odd direction text
  assert.equal(await page.$$eval('#telemetry-panel img, #telemetry-panel script, #telemetry-panel b#x',
    (nodes) => nodes.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // The end: the next recording of the list starts through "&updata=true". Its polls find
  // nothing new, so the cleared map stays clear however late the test looks.
  gps = NOCHANGE;
  end = 'true';
  await page.waitForSelector('#rec-1.playing');
  const restart = commands(requests, '/video_end.html').filter((url) => url.search.endsWith('&updata=true'));
  assert.deepEqual(restart.map((url) => url.search), ['?filepath=' + encodeURIComponent(second) + '&updata=true']);
  assert.equal((await panel(page)).marker, null);  // a new track
  assert.equal(commands(requests, '/start_sd_player.html').length, 1);

  // The end of the last one: the page stops polling.
  end = 'true';
  await page.waitForSelector('#play-state[data-state="ended"]');
  const count = commands(requests, '/sd_player_GPS.html').length;
  await page.waitForTimeout(1200);
  assert.equal(commands(requests, '/sd_player_GPS.html').length, count);
  assert.equal(commands(requests, '/video_end.html').filter((url) => url.search.endsWith('&updata=true')).length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the transport buttons and keys send the player commands of the address table', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/conf.html', () => startupConf(server.port, [['+ 2014/05/01 16:30:00', '/rec/a.sd', '40']]));
  const names = ['/start_sd_player.html', '/play_sd_player.html', '/pause_sd_player.html', '/stop_sd_player.html',
    '/forward_sd_player.html', '/backward_sd_player.html', '/backtrack_sd_player.html', '/playrate_sd_player.html'];
  for (const name of names) await answer(page, name, () => '');
  await answer(page, '/sd_player_GPS.html', () => NOCHANGE);
  await answer(page, '/video_end.html', () => 'false');
  await page.reload();
  await page.click('#rec-0');
  await page.waitForSelector('#play-state[data-state="playing"]');

  for (const id of ['btn-pause', 'btn-play', 'btn-forward', 'btn-back', 'btn-reverse']) await page.click('#' + id);
  await page.selectOption('#rate-select', '2');
  await page.evaluate(() => document.activeElement.blur());
  for (const key of ['+', '-', '-', ' ', ' ', 'ArrowRight', 'ArrowLeft', 'r']) await page.keyboard.press(key);
  await page.click('#btn-stop');
  await until(() => commands(requests, '/stop_sd_player.html').length === 1, 'the stop');

  const sent = requests.map((url) => new URL(url)).filter((url) => names.includes(url.pathname) &&
    url.pathname !== '/start_sd_player.html').map((url) => url.pathname.replace('_sd_player.html', '') + url.search);
  assert.deepEqual(sent, [
    '/pause?set=1', '/play?set=1', '/forward?set=1', '/backward?set=1', '/backtrack?set=1',
    '/playrate?set=2', '/playrate?set=4', '/playrate?set=2', '/playrate?set=1',
    // The arrows seek, keeping the direction: no transport command of theirs.
    '/pause?set=1', '/play?set=1', '/backtrack?set=1', '/stop?set=1',
  ]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the player keys act wherever the focus is: a list entry, the seek bar, the rate', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/conf.html', () => startupConf(server.port, [['+ 2014/05/01 16:30:00', '/rec/a.sd', '40']]));
  const names = ['/start_sd_player.html', '/play_sd_player.html', '/pause_sd_player.html', '/stop_sd_player.html',
    '/forward_sd_player.html', '/backward_sd_player.html', '/backtrack_sd_player.html', '/playrate_sd_player.html'];
  for (const name of names) await answer(page, name, () => '');
  await answer(page, '/sd_player_GPS.html', () => NOCHANGE);
  await answer(page, '/video_end.html', () => 'false');
  await page.reload();
  await page.click('#rec-0');
  await page.waitForSelector('#play-state[data-state="playing"]');
  // The clicked entry keeps the focus: the space pauses, and never starts the entry again.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rec-0');
  await page.keyboard.press(' ');
  await page.focus('#seek-bar');
  await page.keyboard.press('ArrowRight');
  await page.focus('#rate-select');
  await page.keyboard.press('+');
  await page.keyboard.press('ArrowLeft');
  await page.click('#btn-stop');
  await until(() => commands(requests, '/stop_sd_player.html').length === 1, 'the stop');

  assert.equal(commands(requests, '/start_sd_player.html').length, 1);
  const sent = requests.map((url) => new URL(url)).filter((url) => names.includes(url.pathname) &&
    url.pathname !== '/start_sd_player.html').map((url) => url.pathname.replace('_sd_player.html', '') + url.search);
  // The arrows on the seek bar and the rate are the player's seeks, not the control's.
  assert.deepEqual(sent, ['/pause?set=1', '/playrate?set=2', '/stop?set=1']);
  assert.equal(await page.inputValue('#rate-select'), '2');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a .TS recording plays in the page and its telemetry comes from the real extractor', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  assert.equal(await page.getAttribute('body', 'class'), 'mode-ts');
  assert.equal(await page.getAttribute('#videoElement', 'src'), 'file://' + drive.split(' ').join('%20'));
  await until(() => commands(requests, '/open.html').length === 1, 'the open');
  assert.equal(commands(requests, '/open.html')[0].search, '?file=' + encodeURIComponent(drive));
  await page.waitForSelector('#tele-fix.fix');
  const opened = await panel(page);
  assert.notEqual(opened.speed, '---');
  assert.equal(opened.track, 1);

  // Chromium cannot play .TS: a canvas stream stands in, and its position is reported.
  await fakeVideo(page, 160, 120);
  await until(async () => (await panel(page)).track >= 3, 'the car moving on the map', 20000);
  const positions = commands(requests, '/next.html').map((url) => Number(url.searchParams.get('pos')));
  assert.ok(positions.length >= 3);
  assert.ok(positions.every((pos, i) => i === 0 || pos > positions[i - 1]), positions.join(' '));
  assert.deepEqual(errors, []);
  await page.close();
});

test('after a raw recording the page stops the player before a .TS plays, also once it has ended', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/conf.html', () => startupConf(server.port,
    [['+ 2014/05/01 16:30:00', '/rec/a.sd', '40'], ['2014/05/01 16:31:00', drive, '1']]));
  let end = 'false';
  for (const name of ['/start_sd_player.html', '/stop_sd_player.html']) await answer(page, name, () => '');
  await answer(page, '/sd_player_GPS.html', () => NOCHANGE);
  await answer(page, '/video_end.html', () => end);
  await page.reload();
  await page.click('#rec-0');
  await page.waitForSelector('#play-state[data-state="playing"]');
  end = 'true';
  await page.waitForSelector('#rec-1.playing');
  await until(() => commands(requests, '/open.html').length === 1, 'the .TS opened');
  const order = requests.map((url) => new URL(url).pathname).filter((p) => p === '/stop_sd_player.html' || p === '/open.html');
  assert.deepEqual(order, ['/stop_sd_player.html', '/open.html']);
  assert.equal(await page.getAttribute('body', 'class'), 'mode-ts');
  assert.equal(commands(requests, '/video_end.html').filter((url) => url.search.endsWith('&updata=true')).length, 0);
  assert.deepEqual(errors, []);
  await page.close();
});
