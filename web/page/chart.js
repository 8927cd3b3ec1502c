// The speed chart under the map, drawn on a canvas: the store's route's speed over the
// recording's time, coloured like the route, with a marker at the playing position and the
// G-force line of the events. Hovering tells speed and time; a click seeks through the
// handler main.js gives.
import { byId } from './dom.js';
import { text } from './texts.js';
import { get, subscribe } from './store.js';
import { pointAtTime, speedClass, speedClassesFor } from './route.js';
import { currentSettings, instantAt, numberText, speedUnitLabel, speedValue, timeText } from './units.js';
import { formatTime } from './clock.js';

export const CHART_PAD = { left: 30, right: 8, top: 8, bottom: 16 };

const chart = {
  base: null,     // the drawn chart without its marker
  marker: -1      // the time the marker shows
};

// The G-force line that joins the speed line on the same time axis, or null.
function gForceLine() {
  const line = get('gForce');
  return line && Array.isArray(line.times) && Array.isArray(line.g) ? line : null;
}

// The G-force line's scale: up to the next whole g above the strongest, at least 1 g.
export function gForceScaleOf(line) {
  const strongest = line ? line.g.reduce((most, g) => Math.max(most, Number.isFinite(g) ? g : 0), 0) : 0;
  return Math.max(1, Math.ceil(strongest));
}

// The chart's axes for a plot of width × height CSS pixels: speeds (km/h) in the unit toUnit
// converts to, up to the next 20 of that unit above the fastest (at least 20), times over
// duration seconds. x(t) and y(v) give places (v in km/h), yOfShown(u) the place of a speed
// in the unit, time(x) the time at a place.
export function chartScaleOf(width, height, points, duration, toUnit = (kmh) => kmh) {
  const fastest = points.reduce((most, p) => Math.max(most, toUnit(p.v)), 0);
  const maxSpeed = Math.max(20, Math.ceil(fastest / 20) * 20);
  const plotWidth = Math.max(1, width - CHART_PAD.left - CHART_PAD.right);
  const plotHeight = Math.max(1, height - CHART_PAD.top - CHART_PAD.bottom);
  const yOfShown = (u) => CHART_PAD.top + plotHeight * (1 - Math.min(1, u / maxSpeed));
  return {
    width, height, maxSpeed, duration, yOfShown,
    x: (t) => CHART_PAD.left + plotWidth * Math.min(1, Math.max(0, t / duration)),
    y: (v) => yOfShown(toUnit(v)),
    time: (x) => Math.min(duration, Math.max(0, (x - CHART_PAD.left) / plotWidth * duration))
  };
}

// The speeds of the chart's axis, in the chosen unit: 0, half the top, the top.
export function axisSpeeds(scale) {
  return [0, scale.maxSpeed / 2, scale.maxSpeed];
}

// The chart's time span: the route's last time or the recording's length, whichever is
// longer, at least a second.
function chartDuration(route) {
  if (!route || route.points.length === 0) return 0;
  const last = route.points[route.points.length - 1].t;
  return Math.max(last, get('duration'), 1);
}

function chartScale(canvas, route) {
  return chartScaleOf(canvas.clientWidth, canvas.clientHeight, route.points, chartDuration(route), (kmh) => speedValue(kmh));
}

function drawChart() {
  const canvas = byId('speed-chart');
  const box = byId('chart-box');
  const route = get('route');
  const has = route !== null && route.points.length > 0;
  box.hidden = !has;
  chart.base = null;
  if (!has) return;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  const scale = chartScale(canvas, route);
  const base = document.createElement('canvas');
  base.width = canvas.width;
  base.height = canvas.height;
  const g = base.getContext('2d');
  g.scale(ratio, ratio);
  g.font = '10px system-ui, sans-serif';
  g.fillStyle = 'rgba(230, 236, 245, 0.55)';
  g.strokeStyle = 'rgba(255, 255, 255, 0.08)';
  g.lineWidth = 1;
  for (const u of axisSpeeds(scale)) {
    const y = Math.round(scale.yOfShown(u)) + 0.5;
    g.beginPath();
    g.moveTo(CHART_PAD.left, y);
    g.lineTo(scale.width - CHART_PAD.right, y);
    g.stroke();
    g.fillText(numberText(u), 4, y + 3);
  }
  g.fillText(formatTime(0), CHART_PAD.left, scale.height - 3);
  const end = formatTime(scale.duration);
  g.fillText(end, scale.width - CHART_PAD.right - g.measureText(end).width, scale.height - 3);
  // The speed line, coloured like the route, broken where the fix was lost.
  const classes = speedClassesFor(currentSettings().speedUnit);
  g.lineWidth = 2;
  g.lineJoin = 'round';
  route.points.forEach((point, i) => {
    const previous = route.points[i - 1];
    if (!previous || previous.line !== point.line) return;
    g.strokeStyle = classes[speedClass(point.v, classes)].color;
    g.beginPath();
    g.moveTo(scale.x(previous.t), scale.y(previous.v));
    g.lineTo(scale.x(point.t), scale.y(point.v));
    g.stroke();
  });
  // The G-force line, thin and on its own scale (right), over the same time axis.
  const gForce = gForceLine();
  if (gForce && gForce.times.length > 1) {
    const top = gForceScaleOf(gForce);
    const plotHeight = scale.height - CHART_PAD.top - CHART_PAD.bottom;
    const yOf = (gValue) => CHART_PAD.top + plotHeight * (1 - Math.min(1, gValue / top));
    g.strokeStyle = 'rgba(255, 90, 90, 0.85)';
    g.lineWidth = 1;
    g.beginPath();
    gForce.times.forEach((t, i) => {
      if (i === 0) g.moveTo(scale.x(t), yOf(gForce.g[i]));
      else g.lineTo(scale.x(t), yOf(gForce.g[i]));
    });
    g.stroke();
    g.fillStyle = 'rgba(255, 90, 90, 0.85)';
    const label = numberText(top) + ' g';
    g.fillText(label, scale.width - CHART_PAD.right - g.measureText(label).width, CHART_PAD.top + 8);
  }
  // The axis as drawn, for the page tests and the web inspector.
  canvas.dataset.axis = axisSpeeds(scale).join(' ') + ' ' + speedUnitLabel();
  chart.base = base;
  paintChart();
}

function showChartMarker(seconds) {
  chart.marker = seconds;
  byId('speed-chart').dataset.marker = Number.isFinite(seconds) ? seconds.toFixed(2) : '';
  paintChart();
}

function paintChart() {
  const canvas = byId('speed-chart');
  const route = get('route');
  if (!chart.base || !route) return;
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.drawImage(chart.base, 0, 0);
  if (chart.marker < 0) return;
  const ratio = window.devicePixelRatio || 1;
  const scale = chartScale(canvas, route);
  g.scale(ratio, ratio);
  const x = Math.round(scale.x(chart.marker)) + 0.5;
  g.strokeStyle = '#ffffff';
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(x, CHART_PAD.top - 2);
  g.lineTo(x, scale.height - CHART_PAD.bottom + 2);
  g.stroke();
}

// The tip over a point of the route: its speed in the chosen unit, its time in the
// recording and, when the route knows its first fix's instant, its clock time in the
// chosen zone. localZone stands for the desktop's zone (tests).
export function chartTipText(route, point, settings, localZone) {
  const instant = instantAt(route, point.t);
  const time = formatTime(point.t) + (instant === null ? '' : ' · ' + timeText(instant, settings, localZone));
  return text('chartTip', { speed: numberText(Math.round(speedValue(point.v, settings))), unit: speedUnitLabel(settings),
    time });
}

// onSeek(seconds): a click on the chart.
export function wireChart({ onSeek }) {
  const canvas = byId('speed-chart');
  const tip = byId('chart-tip');
  canvas.setAttribute('aria-label', text('speedChart'));
  // The map view sizes itself for the chart first (it subscribed before).
  subscribe(['route', 'gForce', 'layout', 'settings'], drawChart);
  subscribe('duration', () => { if (get('route')) drawChart(); });
  subscribe('position', (state) => showChartMarker(state.position));
  canvas.addEventListener('mousemove', (event) => {
    const route = get('route');
    if (!route || route.points.length === 0) return;
    const point = pointAtTime(route.points, chartScale(canvas, route).time(event.offsetX));
    if (!point) return;
    tip.textContent = chartTipText(route, point, currentSettings());
    tip.hidden = false;
    const left = Math.min(Math.max(0, event.offsetX - tip.offsetWidth / 2), canvas.clientWidth - tip.offsetWidth);
    tip.style.left = left + 'px';
  });
  canvas.addEventListener('mouseleave', () => { tip.hidden = true; });
  canvas.addEventListener('click', (event) => {
    const route = get('route');
    if (!route || route.points.length === 0) return;
    onSeek(chartScale(canvas, route).time(event.offsetX));
  });
}
