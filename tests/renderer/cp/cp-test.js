'use strict';
// Drives the renderer with two published control-point libraries, the way a
// controller app on the network would:
//
//   node cp-test.js <description URL> <token>
//
// The control point starts as a stranger (it is not on the loopback
// network): it is refused the token and playback control, pairs with the
// token it got out of band (the pairing code), then pushes a URL with
// metadata and drives playback, volume and the receiver's own action while
// it follows the transport state through GENA events. Prints one line per
// check and exits 0 only when every check passed.

const http = require('http');

// upnp-device-client never answers the NOTIFY requests it receives, so a
// renderer would hold each later event for that subscriber until its HTTP
// time-out. Answer them once the body has arrived.
const createServer = http.createServer;
http.createServer = function (handler) {
  return createServer.call(http, function (req, res) {
    req.on('end', function () {
      if (!res.writableEnded) res.end();
    });
    handler(req, res);
  });
};

// One connection per request, as older Node did: the renderer drops a
// connection that stays idle for a few seconds, and a keep-alive agent
// (Node's default since 19) could send its next request into a connection
// that is being closed.
http.globalAgent = new http.Agent({ keepAlive: false });

// The event callback address: upnp-device-client announces the first
// non-internal IPv4 address (network-address). In the test namespace every
// address sits on lo, which Node reports as internal, so it would announce
// 127.0.0.1, which the renderer refuses for a subscriber that is not on
// loopback. A control point on a real network announces its LAN address;
// here that is the address it connects from, the renderer's own.
const [descUrlArg] = process.argv.slice(2);
if (descUrlArg) {
  const networkAddress = require.resolve('network-address');
  const own = function () { return new URL(descUrlArg).hostname; };
  own.ipv4 = own;
  own.ipv6 = function () { return '::1'; };
  require.cache[networkAddress] = { id: networkAddress, filename: networkAddress, loaded: true, exports: own };
}

const DeviceClient = require('upnp-device-client');
const MediaRendererClient = require('upnp-mediarenderer-client');

const [descUrl, token] = process.argv.slice(2);
if (!descUrl || !token) {
  console.log('usage: node cp-test.js <description URL> <token>');
  process.exit(2);
}
const serverPort = Number(new URL(descUrl).port);
const PUSHED_URI = 'http://media.local/movie.mp4?a=1&b=2';

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  if (!ok) failures++;
}

function call(client, service, action, params) {
  return new Promise(function (resolve) {
    client.callAction(service, action, params, function (err, result) {
      resolve({ err: err, result: result });
    });
  });
}

function viaCallback(fn) {
  return new Promise(function (resolve) {
    fn(function (err, result) {
      resolve({ err: err, result: result });
    });
  });
}

function upnpError(r, code, text) {
  return !!r.err && r.err.errorCode === String(code) && r.err.message === text + ' (' + code + ')';
}

// Waits (bounded) until `predicate` holds.
function until(predicate, ms) {
  return new Promise(function (resolve) {
    const start = Date.now();
    (function poll() {
      if (predicate()) return resolve(true);
      if (Date.now() - start > ms) return resolve(false);
      setTimeout(poll, 20);
    })();
  });
}

async function main() {
  const dc = new DeviceClient(descUrl);
  dc.on('error', function (e) { check(false, 'device client error', String(e)); });

  const desc = await viaCallback(function (cb) { dc.getDeviceDescription(cb); });
  check(!desc.err, 'description fetched', desc.err && String(desc.err));
  if (desc.err) return;
  check(desc.result.deviceType === 'urn:schemas-upnp-org:device:MediaRenderer:1', 'device is a MediaRenderer:1');
  check(Object.keys(desc.result.services).length === 4, 'four services', Object.keys(desc.result.services));

  // A stranger gets neither the token nor playback control.
  let r = await call(dc, 'ConnectionManager', 'GetAuthorization', {});
  check(upnpError(r, 401, 'Invalid Action'), 'GetAuthorization refused to a stranger', r.err ? r.err.message : r.result);
  r = await call(dc, 'AVTransport', 'Play', { InstanceID: 0, Speed: 1 });
  check(upnpError(r, 401, 'Invalid Action'), 'Play refused to a stranger', r.err ? r.err.message : r.result);
  r = await call(dc, 'ConnectionManager', 'SetAuthorization', { Token: 'not-the-token', Enable: 1 });
  check(upnpError(r, 501, 'Invalid Token'), 'wrong token refused', r.err ? r.err.message : r.result);

  // Pair with the token from the pairing code.
  r = await call(dc, 'ConnectionManager', 'SetAuthorization', { Token: token, Enable: 1 });
  check(!r.err, 'SetAuthorization with the token', r.err && r.err.message);
  r = await call(dc, 'ConnectionManager', 'GetAuthorization', {});
  check(!r.err && r.result.Token === token, 'paired control point may read the token', r.err ? r.err.message : r.result);

  // Follow the transport state as a media controller does.
  const mr = new MediaRendererClient(descUrl);
  const statuses = [];
  const seen = { paused: 0, stopped: 0 };
  const onStatus = function (e) { statuses.push(e); };
  const onPaused = function () { seen.paused++; };
  const onStopped = function () { seen.stopped++; };
  mr.on('error', function (e) { check(false, 'media renderer client error', String(e)); });
  mr.on('status', onStatus);
  mr.on('paused', onPaused);
  mr.on('stopped', onStopped);
  const avt = 'urn:upnp-org:serviceId:AVTransport';
  check(await until(function () { return !!mr.subscriptions[avt]; }, 10000), 'subscribed to AVTransport');

  function stateSeen(state) {
    return until(function () {
      return statuses.some(function (s) { return s.TransportState === state; });
    }, 10000);
  }

  r = await viaCallback(function (cb) {
    mr.load(PUSHED_URI, { contentType: 'video/mp4', metadata: { title: 'Clip & Co', type: 'video' }, autoplay: true }, cb);
  });
  check(!r.err, 'load with metadata and autoplay (SetAVTransportURI + Play)', r.err && r.err.message);
  check(await stateSeen('PLAYING'), 'LastChange event TransportState PLAYING', statuses);

  r = await call(dc, 'AVTransport', 'GetMediaInfo', { InstanceID: 0 });
  check(!r.err && r.result.CurrentURI === PUSHED_URI, 'GetMediaInfo returns the pushed URI', r.result);
  r = await viaCallback(function (cb) { mr.getTransportInfo(cb); });
  check(!r.err && r.result.CurrentSpeed === '1' && r.result.CurrentTransportState === 'PLAYING',
    'GetTransportInfo: PLAYING at speed 1', r.err ? r.err.message : r.result);
  r = await viaCallback(function (cb) { mr.getDuration(cb); });
  check(!r.err && r.result === 0, 'GetMediaInfo duration before the player reports one', r.err ? r.err.message : r.result);

  r = await viaCallback(function (cb) { mr.pause(cb); });
  check(!r.err, 'Pause', r.err && r.err.message);
  check(await until(function () { return seen.paused > 0; }, 10000), 'paused event from LastChange', statuses);
  r = await viaCallback(function (cb) { mr.play(cb); });
  check(!r.err, 'Play after pause', r.err && r.err.message);
  r = await viaCallback(function (cb) { mr.seek(75, cb); });
  check(!r.err, 'Seek REL_TIME 00:01:15', r.err && r.err.message);

  r = await viaCallback(function (cb) { mr.setVolume(30, cb); });
  check(!r.err, 'SetVolume 30', r.err && r.err.message);
  r = await viaCallback(function (cb) { mr.getVolume(cb); });
  check(!r.err && r.result === 30, 'GetVolume returns 30', r.err ? r.err.message : r.result);

  r = await call(dc, 'GeneralControl', 'SetGeneralAction',
    { InstanceID: 0, Action: '{"cmd":"Mirror_GetMirrorPort","seq":7}', Parameter: '' });
  check(!r.err && r.result.Parameter === 'MirrorPort=' + (serverPort + 1), 'SetGeneralAction Mirror_GetMirrorPort',
    r.err ? r.err.message : r.result);
  r = await call(dc, 'ConnectionManager', 'GetProtocolInfo', {});
  check(!r.err, 'GetProtocolInfo accepted', r.err && r.err.message);

  r = await call(dc, 'AVTransport', 'SetAVTransportURI',
    { InstanceID: 0, CurrentURI: 'http://media.local/' + 'z'.repeat(2048 - 19), CurrentURIMetaData: '' });
  check(upnpError(r, 501, 'Internal Error'), '2048-character URI refused', r.err ? r.err.message : r.result);
  r = await call(dc, 'AVTransport', 'Seek', { InstanceID: 0, Unit: 'REL_TIME' });
  check(upnpError(r, 402, 'Invalid Target'), 'Seek without Target', r.err ? r.err.message : r.result);

  r = await viaCallback(function (cb) { mr.stop(cb); });
  check(!r.err, 'Stop', r.err && r.err.message);
  check(await until(function () { return seen.stopped > 0; }, 10000), 'stopped event from LastChange', statuses);

  // Dropping the last listener unsubscribes.
  mr.removeListener('status', onStatus);
  mr.removeListener('paused', onPaused);
  mr.removeListener('stopped', onStopped);
  check(await until(function () { return !mr.subscriptions[avt]; }, 10000), 'unsubscribed');
}

const watchdog = setTimeout(function () {
  console.log('FAIL cp-test timed out');
  process.exit(1);
}, 90000);

main().then(function () {
  clearTimeout(watchdog);
  console.log(failures === 0 ? 'cp-test: all checks passed' : 'cp-test: ' + failures + ' check(s) failed');
  process.exit(failures === 0 ? 0 : 1);
}, function (e) {
  console.log('FAIL cp-test threw: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
