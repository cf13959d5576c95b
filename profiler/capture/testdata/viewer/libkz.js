// A small stand-in for the viewer's capture reader, served to the tests.
// It reads the container out of the page's leading comment (the comment's
// text is the container in the bare text form), walks its chunk headers the
// way a reader without the index does, and writes what it found into the
// document: data-chunk-count, data-chunk-kinds and its name in data-marker.
// Any script error on the page lands in data-script-error.
window.onerror = function (message, source, line) {
  var root = document.documentElement;
  var before = root.getAttribute("data-script-error");
  var text = String(message) + " at " + String(source) + ":" + String(line);
  root.setAttribute("data-script-error", before ? before + "; " + text : text);
  return false;
};

(function () {
  "use strict";
  var HEADER = 64;
  var FOOTER = 48;
  var SIGNATURE = "718C507D3ABD436AA31CB7A52BB5E424";
  var UNKNOWN = 0xffffffff;
  var PREAMBLE = 1031;
  var INDEX = 1033;

  // A little-endian unsigned integer from `bytes` bytes of hexadecimal text.
  function hexLE(text, at, bytes) {
    var value = 0;
    for (var i = bytes - 1; i >= 0; --i) {
      var pair = text.substr(at + 2 * i, 2);
      if (!/^[0-9A-Fa-f]{2}$/.test(pair)) throw new Error("not hexadecimal at " + (at + 2 * i));
      value = value * 256 + parseInt(pair, 16);
    }
    return value;
  }

  // The stored size of a streamed chunk whose payload starts at `q`: the
  // footer closes its 512-character block.
  function streamedExtent(text, q) {
    for (var k = 1; q + 512 * k <= text.length; ++k) {
      var at = q + 512 * k - FOOTER;
      if (text.substr(at + 16, 32) !== SIGNATURE) continue;
      if (hexLE(text, at + 8, 4) === 512 * k) return 512 * k;
    }
    throw new Error("no footer for the chunk at " + (q - HEADER));
  }

  var first = document.childNodes[0];
  if (!first || first.nodeType !== Node.COMMENT_NODE) throw new Error("no leading comment");
  // Positions count as in the file, from its "<!--".
  var text = "<!--" + first.data;
  if (text.substr(4, 4) !== "A0BF") throw new Error("the comment holds no container");

  var kinds = [];
  var v = 0;
  while (v + HEADER <= text.length) {
    var kind = hexLE(text, v + 32, 2);
    var stored = hexLE(text, v + 56, 4);
    var q = v + HEADER;
    var extent = stored === UNKNOWN ? streamedExtent(text, q) : stored;
    if (q + extent > text.length) throw new Error("chunk at " + v + " passes the end");
    kinds.push(kind);
    if (kind === PREAMBLE || kind === INDEX) break;
    v = (q + extent + 7) & ~7;
  }

  var root = document.documentElement;
  root.setAttribute("data-chunk-count", String(kinds.length));
  root.setAttribute("data-chunk-kinds", kinds.join(","));
  var marker = root.getAttribute("data-marker");
  root.setAttribute("data-marker", marker ? marker + ",libkz" : "libkz");
})();
