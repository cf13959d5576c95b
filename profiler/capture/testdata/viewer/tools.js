// A stand-in for the viewer's tools script, served to the tests: it only
// appends its name to the page's data-marker, so that the order in which
// the page ran its scripts can be read back.
(function () {
  "use strict";
  var root = document.documentElement;
  var marker = root.getAttribute("data-marker");
  root.setAttribute("data-marker", marker ? marker + ",tools" : "tools");
})();
