// The picker's map: the configured raster tiles, zoom 3 to 18, every gesture on; each camera
// change reports the new centre to the application, which may move the map in turn.
new QWebChannel(qt.webChannelTransport, function (channel) {
  var bridge = channel.objects.bridge;
  var map = L.map("map", { minZoom: 3, maxZoom: 18, attributionControl: false, zoomControl: true })
    .setView([bridge.centreLat, bridge.centreLon], bridge.initialZoom);
  L.tileLayer(bridge.tileUrl, {
    subdomains: ["1", "2", "3", "4"], tileSize: 256, minZoom: 0, maxZoom: 18, detectRetina: false
  }).addTo(map);
  map.on("move", function () {
    var c = map.getCenter();
    bridge.mapMoved(c.lat, c.lng);
  });
  bridge.moveMap.connect(function (lat, lon, zoom) { map.setView([lat, lon], zoom); });
  window.mapReady = true;
});
