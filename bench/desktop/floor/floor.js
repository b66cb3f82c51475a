// Draws a wave on the canvas on the frame after each "floor-level" event, as the level ribbon does.
const handler = window.webkit.messageHandlers.tessarindo;
const canvas = document.getElementById('wave');
canvas.width = canvas.clientWidth;
canvas.height = canvas.clientHeight;
const ctx = canvas.getContext('2d');
let level = 0;
let phase = 0;
let asked = false;
const draw = () => {
  asked = false;
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = '#22d3ee';
  ctx.beginPath();
  for (let x = 0; x <= width; x += 2) {
    const u = x / width;
    const y = height / 2 + Math.sin(9 * u + phase) * level * height * 0.42 * Math.sin(u * Math.PI);
    if (x === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
};
(window.__tessarindo ??= {}).receive = (messages) => {
  for (const m of messages) {
    if (m.event !== 'floor-level') continue;
    level = m.payload.level + 0.05;
    phase += 0.033;
    if (!asked) {
      asked = true;
      requestAnimationFrame(draw);
    }
  }
};
handler.postMessage(JSON.stringify({ ready: true }));
handler.postMessage(JSON.stringify({ id: 1, cmd: 'floor_start', args: {} }));
