// Sample script of the postern UI: reports which parts of the page reached the browser.
(function () {
  'use strict';

  var root = document.documentElement;
  root.dataset.scriptRan = 'yes';

  var ASSETS = ['/', '/favicon.ico', '/web/css/site.css', '/web/js/app.js',
                '/web/img/logo.svg', '/web/media/tone.wav'];
  var pending = {};

  function report(name, ok, text) {
    var item = document.querySelector('#checks li[data-check="' + name + '"]');
    if (!item) return;
    item.dataset.state = ok ? 'ok' : 'fail';
    item.querySelector('.result').textContent = text;
    delete pending[name];
    if (Object.keys(pending).length === 0) root.dataset.checksDone = 'yes';
  }

  function watchImage(name, img) {
    function settle() {
      if (img.naturalWidth > 0) {
        report(name, true, img.naturalWidth + ' \u00d7 ' + img.naturalHeight + ' px');
      } else {
        report(name, false, 'not decoded');
      }
    }
    if (img.complete) settle();
    else {
      img.addEventListener('load', settle);
      img.addEventListener('error', settle);
    }
  }

  function watchAudio(audio) {
    var done = false;
    function ready() {
      if (done) return;
      done = true;
      report('audio', true, audio.duration.toFixed(2) + ' s, ready state ' + audio.readyState);
    }
    function failed() {
      if (done) return;
      done = true;
      var code = audio.error ? audio.error.code : '?';
      report('audio', false, 'media error ' + code);
    }
    if (audio.readyState >= 2) ready();
    else {
      audio.addEventListener('loadeddata', ready);
      audio.addEventListener('canplay', ready);
      audio.addEventListener('error', failed);
    }
  }

  function cell(row, text, className) {
    var td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // A page opened as http://user:password@host/ has the credentials in its own address, and
  // fetch() refuses any URL that carries them, as a relative one then would. The origin never
  // does; the browser still sends the credentials it logged in with.
  function absolute(path) {
    return location.origin + path;
  }

  function describe(url) {
    // "/" and "/favicon.ico" answer GET only; the /web tree answers HEAD as well.
    var method = url.indexOf('/web/') === 0 ? 'HEAD' : 'GET';
    return fetch(absolute(url), { method: method, cache: 'no-store' })
      .then(function (response) {
        var h = response.headers;
        return {
          url: url,
          status: response.status,
          type: h.get('content-type') || '',
          length: h.get('content-length') || '',
          etag: h.get('etag') || '',
          modified: h.get('last-modified') || ''
        };
      }, function (error) {
        return { url: url, status: 0, type: String(error), length: '', etag: '', modified: '' };
      });
  }

  function refreshAssets() {
    var body = document.querySelector('#assets tbody');
    return Promise.all(ASSETS.map(describe)).then(function (rows) {
      body.textContent = '';
      var missing = [];
      rows.forEach(function (r) {
        var tr = document.createElement('tr');
        tr.dataset.url = r.url;
        cell(tr, r.url);
        cell(tr, String(r.status), 'num');
        cell(tr, r.type);
        cell(tr, r.length, 'num');
        cell(tr, r.etag).className = 'etag';
        cell(tr, r.modified).className = 'modified';
        body.appendChild(tr);
        var valid = r.status === 200 && r.etag !== '' && !isNaN(Date.parse(r.modified));
        if (!valid) missing.push(r.url);
      });
      if (missing.length === 0) report('validators', true, rows.length + ' of ' + rows.length);
      else report('validators', false, 'missing on ' + missing.join(', '));
    });
  }

  function start() {
    document.querySelectorAll('#checks li').forEach(function (li) {
      pending[li.dataset.check] = true;
      li.querySelector('.result').textContent = 'checking\u2026';
    });

    report('script', true, 'yes');

    var sheet = getComputedStyle(root).getPropertyValue('--sheet').trim();
    report('stylesheet', sheet === 'applied', sheet === 'applied' ? 'yes' : 'not applied');

    watchImage('image', document.getElementById('logo'));
    watchImage('icon', document.getElementById('icon'));
    watchAudio(document.getElementById('tone'));
    refreshAssets();

    document.getElementById('refresh').addEventListener('click', refreshAssets);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
