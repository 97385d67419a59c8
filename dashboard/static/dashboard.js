// The floor, live: the server sends the whole live state as one Server-Sent Event whenever it
// changes; every text is set as text, never as markup.
(function () {
  "use strict";
  var floor = document.getElementById("floor");
  if (!floor) return;
  var live = document.getElementById("live");

  function part(tile, tag, cls) {
    var el = tile.querySelector(tag + "." + cls);
    if (!el) {
      el = document.createElement(tag);
      el.className = cls;
      tile.appendChild(el);
    }
    return el;
  }

  function slotName(slot) {
    return slot === "" ? "single station" : "slot " + slot;
  }

  function findTile(t) {
    var tiles = floor.querySelectorAll("section.tile");
    for (var i = 0; i < tiles.length; i++) {
      if (tiles[i].dataset.station === t.station && tiles[i].dataset.slot === t.slot) {
        return tiles[i];
      }
    }
    var tile = document.createElement("section");
    tile.className = "tile";
    tile.dataset.station = t.station;
    tile.dataset.slot = t.slot;
    var name = document.createElement("h2");
    name.className = "name";
    name.textContent = t.station_name + " \u00b7 " + slotName(t.slot);
    tile.appendChild(name);
    ["status", "stage"].forEach(function (c) { part(tile, "p", c); });
    var bar = document.createElement("progress");
    tile.appendChild(bar);
    ["blocks", "serial", "at"].forEach(function (c) { part(tile, "p", c); });
    floor.appendChild(tile);
    return tile;
  }

  function show(tile, t) {
    var working = t.status === "WORKING";
    tile.className = "tile c-" + t.colour;
    part(tile, "p", "status").textContent = t.status;
    part(tile, "p", "stage").textContent = working && t.stage ? t.stage : "";
    var bar = tile.querySelector("progress");
    bar.max = t.blocks_total > 0 ? t.blocks_total : 1;
    bar.value = working ? t.blocks_acknowledged : 0;
    bar.hidden = !working;
    var blocks = "";
    if (working && t.stage === "download") {
      blocks = t.blocks_acknowledged + (t.blocks_total ? " / " + t.blocks_total : "") + " blocks";
    }
    part(tile, "p", "blocks").textContent = blocks;
    var serial = part(tile, "p", "serial");
    var link = serial.querySelector("a");
    if (!link) {
      link = document.createElement("a");
      serial.appendChild(link);
    }
    link.textContent = t.serial || "";
    link.href = "/module?serial=" + encodeURIComponent(t.serial || "");
    part(tile, "p", "at").textContent = t.at || "";
  }

  function shift(s) {
    var box = document.getElementById("shift");
    if (!box || !s) return;
    box.querySelector(".since").textContent = s.since;
    box.querySelector(".ok").textContent = String(s.module_ok);
    box.querySelector(".rate").textContent = s.modules_per_hour.toFixed(1);
    box.querySelector(".yield").textContent =
      s.yield === null ? "-" : (100 * s.yield).toFixed(1) + "%";
  }

  var source = new EventSource("/api/v1/events");
  source.onmessage = function (event) {
    var state = JSON.parse(event.data);
    if (state.error) {
      live.textContent = "source: " + state.error;
      return;
    }
    // In the server's order (station, then slot): a tile made late goes to its place.
    state.tiles.forEach(function (t) {
      var tile = findTile(t);
      floor.appendChild(tile);
      show(tile, t);
    });
    shift(state.shift);
    live.textContent = "live, " + new Date().toLocaleTimeString();
    live.className = "live on";
  };
  source.onerror = function () {
    live.textContent = "connection lost, trying again";
    live.className = "live off";
  };
})();
