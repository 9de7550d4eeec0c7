// Asks for the window as soon as the splash above is in the document, so it
// shows while the page script is still loading. It waits for the splash's
// font, which is preloaded, so the first frame already has it. The splash
// screen asks again once it runs; a second request changes nothing.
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
    document.body.appendChild(s);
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
  if (document.fonts && document.fonts.load) document.fonts.load("1em Geist").then(show, show);
  else show();
})();
