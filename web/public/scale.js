// Fits the 1280 x 720 design into a smaller window, once, before the page
// script runs. Larger windows are left alone. A window that is still hidden
// may not have a size yet; then the rule waits for the first real size
// instead of scaling the page down to nothing.
(function () {
  function fit() {
    var w = window.innerWidth;
    var h = window.innerHeight;
    if (!(w > 0 && h > 0)) return false;
    if (w < 1280 || h < 720) {
      var s = Math.min(w / 1280, h / 720);
      var root = document.documentElement.style;
      root.width = "1280px";
      root.height = "720px";
      root.transform = "scale(" + s + ")";
      root.transformOrigin = "top left";
      root.overflow = "hidden";
    }
    return true;
  }
  if (!fit()) {
    window.addEventListener("resize", function onResize() {
      if (fit()) window.removeEventListener("resize", onResize);
    });
  }
})();
