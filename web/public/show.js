// Asks for the window as soon as the splash above is in the document, so it
// shows while the page script is still loading. It waits for the splash's
// font, which is preloaded, so the first frame already has it. The splash
// screen asks again once it runs; a second request changes nothing.
(function () {
  var ipc = window.__SORVEL_IPC__;
  if (!ipc) return;
  var show = function () {
    ipc.invoke("show_window", {}).catch(function () {});
  };
  if (document.fonts && document.fonts.load) document.fonts.load("1em Geist").then(show, show);
  else show();
})();
