// Asks for the window from the page's head, before the splash and the style
// sheet are parsed, so the window is mapped while the engine parses them. It
// waits for the splash's font, which is preloaded above: once its bytes are in
// the engine's cache, the first layout has the font and the first frame shows
// the splash as it is meant to look. The splash screen asks again once it
// runs; a second request changes nothing.
//
// In the built page this also starts the page script (data-app), once the
// shown window has drawn a frame: the splash's first frame does not wait for
// the script to be compiled and run. Without the window, or if no frame comes
// within 500 ms of the window (a second at most in all), it starts all the same.
(function () {
  var me = document.currentScript;
  var app = me && me.getAttribute("data-app");
  var started = false;
  var start = function () {
    if (!app || started) return;
    started = true;
    var s = document.createElement("script");
    s.type = "module";
    s.crossOrigin = "";
    s.src = app;
    document.head.appendChild(s);
  };
  var afterFrame = function () {
    if (!app) return;
    setTimeout(start, 500);
    if (window.requestAnimationFrame) {
      window.requestAnimationFrame(function () {
        setTimeout(start, 0);
      });
    }
  };
  var ipc = window.__SORVEL_IPC__;
  if (!ipc) return start();
  if (app) setTimeout(start, 1000);
  var show = function () {
    ipc.invoke("show_window", {}).then(afterFrame, start);
  };
  // A face of its own name: it only brings the file into the cache and is
  // never added to the page's fonts.
  var font = document.querySelector('link[rel="preload"][as="font"]');
  if (font && window.FontFace) new window.FontFace("splash-preload", "url(" + font.href + ")").load().then(show, show);
  else show();
})();
