// The confetti burst: 64 pieces fan out from the origin the core injected (window.__BURST__),
// fall, fade and end after 1.15 s; the page then asks the core to close its window.
var Burst = (function () {
  'use strict';

  var DURATION = 1.15;
  var GRAVITY = 900;
  var DRAG = 0.86;
  var FADE_FROM = 0.66 * DURATION;
  var PIECES = 64;
  var COLOR = /^#[0-9a-fA-F]{3,8}$/;

  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }

  // The origin (the window's centre unless both coordinates are finite) and the two colours.
  function inputs(state, width, height) {
    var s = state && typeof state === 'object' ? state : {};
    var hasOrigin = finite(s.x) && finite(s.y);
    return {
      x: hasOrigin ? s.x : width / 2,
      y: hasOrigin ? s.y : height / 2,
      c1: typeof s.c1 === 'string' && COLOR.test(s.c1) ? s.c1 : '#7c5cff',
      c2: typeof s.c2 === 'string' && COLOR.test(s.c2) ? s.c2 : '#9a9aa6',
    };
  }

  function pieces(input, random) {
    var out = [];
    for (var i = 0; i < PIECES; i++) {
      var angle = -Math.PI / 2 + (random() - 0.5) * 1.35 * Math.PI;
      var speed = 260 + random() * 520;
      out.push({
        vx: Math.cos(angle) * speed,
        vy: Math.sin(angle) * speed,
        w: 3 + random() * 5,
        h: 5 + random() * 7,
        rot: random() * Math.PI,
        spin: (random() - 0.5) * 14,
        color: i % 2 === 0 ? input.c1 : input.c2,
        delay: random() * 0.09,
      });
    }
    return out;
  }

  // Where each piece stands at time t, in closed form so that a dropped frame cannot change a
  // path. Returns the pieces to draw and whether any piece is still visible.
  function frame(input, list, t) {
    var draw = [];
    var visible = false;
    for (var i = 0; i < list.length; i++) {
      var p = list[i];
      var lt = t - p.delay;
      if (lt < 0) {
        visible = true;
        continue;
      }
      var alpha = lt <= FADE_FROM ? 1 : Math.max(0, 1 - (lt - FADE_FROM) / (DURATION - FADE_FROM));
      if (alpha <= 0) continue;
      visible = true;
      var k = Math.pow(DRAG, lt);
      draw.push({
        x: input.x + p.vx * lt * k,
        y: input.y + p.vy * lt * k + 0.5 * GRAVITY * lt * lt,
        angle: p.rot + p.spin * lt,
        w: p.w,
        h: p.h,
        color: p.color,
        alpha: alpha,
      });
    }
    return { draw: draw, visible: visible };
  }

  function start(win) {
    var canvas = win.document.getElementById('burst');
    var ratio = win.devicePixelRatio || 1;
    var width = win.innerWidth;
    var height = win.innerHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    var ctx = canvas.getContext('2d');
    var input = inputs(win.__BURST__, width, height);
    var list = pieces(input, Math.random);
    var first = null;
    var finished = false;

    function finish() {
      if (finished) return;
      finished = true;
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      Bridge.invoke('close_burst').catch(function () {});
    }

    function step(now) {
      if (first === null) first = now;
      var t = (now - first) / 1000;
      if (t > DURATION) return finish();
      var f = frame(input, list, t);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      for (var i = 0; i < f.draw.length; i++) {
        var d = f.draw[i];
        ctx.save();
        ctx.globalAlpha = d.alpha;
        ctx.fillStyle = d.color;
        ctx.translate(d.x, d.y);
        ctx.rotate(d.angle);
        ctx.fillRect(-d.w / 2, -d.h / 2, d.w, d.h);
        ctx.restore();
      }
      if (!f.visible) return finish();
      win.requestAnimationFrame(step);
    }
    win.requestAnimationFrame(step);
  }

  if (typeof window !== 'undefined' && window.document && window.document.getElementById) {
    if (window.document.readyState === 'loading') {
      window.document.addEventListener('DOMContentLoaded', function () {
        start(window);
      });
    } else {
      start(window);
    }
  }

  return { inputs: inputs, pieces: pieces, frame: frame, DURATION: DURATION };
})();
