"""Look at acquisitions and label them in a browser.

:func:`view` starts a local server for ``.h5sam`` files, ``.h5samd`` datasets
(one entry per cube) or :class:`SAMScan` objects and returns a
:class:`ViewerHandle`; ``orvane view PATH ...`` does the same from the command
line. The page shows C-scans (absmax, power and gated modes), A-scans with
their gate, and labels drawn as rectangles, polygons or brush strokes, saved
back into the files through the library's atomic label rewrite.

The server needs the optional extra ``orvane[view]`` (Starlette and uvicorn);
its page is plain HTML and JavaScript shipped in this package, so it works
offline.
"""

from __future__ import annotations

import ipaddress
import os
import secrets
import signal
import socket
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Sequence

if TYPE_CHECKING:
    import uvicorn

    import _orvane
    from orvane.view.state import MemoryPolicy

__all__ = ["ViewerHandle", "view"]

_INSTALL_HINT = "the viewer needs Starlette and uvicorn: pip install 'orvane[view]'"


def _require_web_stack() -> None:
    try:
        import starlette  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError as error:
        raise ImportError(f"{_INSTALL_HINT} ({error})") from error


def is_loopback(host: str) -> bool:
    """Whether a host name or address only reaches this machine."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class ViewerHandle:
    """A running viewer: its ``url`` (with the token), its ``token``, and :meth:`stop`."""

    def __init__(self, server: uvicorn.Server, thread: threading.Thread | None, host: str, port: int,
                 token: str, viewer: Any = None) -> None:
        self._server = server
        self._viewer = viewer
        self._thread = thread
        self.host = host
        self.port = port
        self.token = token

    @property
    def url(self) -> str:
        """The page's address, token included."""
        shown = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{shown}:{self.port}/?token={self.token}"

    def stop(self) -> None:
        """Stops the server and waits for it (idempotent)."""
        self._server.should_exit = True
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()

    def __enter__(self) -> ViewerHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _repr_html_(self) -> str:
        """Shown inline by notebook front ends."""
        return f'<iframe src="{self.url}" width="100%" height="720" style="border:0"></iframe>'

    def __repr__(self) -> str:
        return f"<ViewerHandle {self.url}>"


def _origins(host: str, port: int) -> set[str]:
    names = {host, "127.0.0.1", "localhost"} if is_loopback(host) else {host}
    return {f"http://{f'[{n}]' if ':' in n else n}:{port}" for n in names}


def _bind(host: str, port: int | None) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port or 0))
    except OSError as error:
        sock.close()
        raise OSError(error.errno, f"orvane view cannot listen on {host}:{port or 0}: {error.strerror}") from None
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def start(items: Sequence[str | os.PathLike[str] | _orvane.SAMScan], *, port: int | None = None,
          host: str = "127.0.0.1", memory: MemoryPolicy = "auto",
          background: bool = True) -> tuple[ViewerHandle, socket.socket]:
    """Builds the server; runs it on a thread when ``background`` (else the caller runs it)."""
    _require_web_stack()
    import uvicorn

    from orvane.view.server import build_app
    from orvane.view.state import Viewer

    if not is_loopback(host):
        print(f"orvane view: warning: listening on {host}, reachable from other machines; "
              "every request still needs the token", file=sys.stderr)
    viewer = Viewer(list(items), memory=memory)
    sock = _bind(host, port)
    bound_port = int(sock.getsockname()[1])
    token = secrets.token_urlsafe(32)
    app = build_app(viewer, token, lambda: _origins(host, bound_port))
    config = uvicorn.Config(app, log_level="warning", lifespan="off", ws="none")
    server = uvicorn.Server(config)
    thread = None
    if background:
        thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, name="orvane-view", daemon=True)
        thread.start()
        while not server.started and thread.is_alive():
            time.sleep(0.01)
    viewer_prefetch(viewer)
    return ViewerHandle(server, thread, host, bound_port, token, viewer), sock


def viewer_prefetch(viewer: Any) -> None:
    """Prepares the first entry in the background: its first C-scan, then its signals.

    The first image comes from one pass over the file, so the page shows it
    without waiting for the signals to load; the signals the memory policy
    holds load after it (requests meanwhile read the file).
    """
    first = next(iter(viewer.entries.values()))

    def load() -> None:
        try:
            viewer.cscan(first, "absmax", None, None, None, load=False)
            viewer.hold(first)
        except Exception:  # the page's requests report what is wrong with the file
            pass

    threading.Thread(target=load, name="orvane-view-load", daemon=True).start()


def view(paths_or_scans: str | os.PathLike[str] | _orvane.SAMScan |
         Sequence[str | os.PathLike[str] | _orvane.SAMScan], port: int | None = None,
         open_browser: bool = False, *, host: str = "127.0.0.1", memory: MemoryPolicy = "auto") -> ViewerHandle:
    """Starts the viewer on a background thread and returns its handle.

    Parameters
    ----------
    paths_or_scans : path, SAMScan, or a sequence of them
        ``.h5sam`` files, ``.h5samd`` datasets (each cube is one entry) or
        scans; only these files are ever read or written.
    port : int, optional
        The port; a free one when omitted.
    open_browser : bool
        Open the page in the default browser.
    host : str
        The address to listen on, loopback by default (another one prints a
        warning; the token is needed either way).
    memory : {'auto', 'load', 'stream'}
        'auto' holds a scan's signals in memory when they fit in half of the
        available memory and streams them from the file otherwise; 'load'
        always holds them, 'stream' never does.

    Returns
    -------
    ViewerHandle
        ``.url`` (with the token), ``.token`` and ``.stop()``; shown inline
        in a notebook.
    """
    items = [paths_or_scans] if isinstance(paths_or_scans, (str, os.PathLike)) or not isinstance(
        paths_or_scans, Sequence) else list(paths_or_scans)
    handle, _ = start(items, port=port, host=host, memory=memory, background=True)
    if open_browser:
        import webbrowser
        webbrowser.open(handle.url)
    return handle


def serve_forever(paths: Sequence[str], port: int | None, host: str, open_browser: bool,
                  memory: MemoryPolicy, grace: float = 10.0) -> None:
    """``orvane view``: prints the address and serves until Ctrl-C.

    A Ctrl-C while edits are unsaved names their files and keeps serving (so
    the page can still save them) until a second Ctrl-C, ``grace`` seconds,
    or every edit is saved; whatever is still unsaved then goes to a recovery
    file beside its source, which the next start offers to re-apply.
    """
    handle, sock = start(paths, port=port, host=host, memory=memory, background=False)
    print(f"orvane view: {handle.url}", flush=True)
    if open_browser:
        import webbrowser
        threading.Timer(0.5, webbrowser.open, args=(handle.url,)).start()
    server = handle._server
    server.handle_exit = _patient_exit(server, handle._viewer, grace)  # type: ignore[method-assign]
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:  # the server has shut down already; Ctrl-C is how it is meant to end
        pass
    finally:
        _keep_unsaved(handle._viewer)
    print("orvane view: stopped", file=sys.stderr)


def _patient_exit(server: uvicorn.Server, viewer: Any, grace: float) -> Any:
    """The server's signal handler, holding back the first Ctrl-C while edits are unsaved."""
    original = server.handle_exit
    warned = threading.Event()

    def wait_then_stop() -> None:
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and not server.should_exit and viewer.unsaved_sources():
            time.sleep(0.1)
        server.should_exit = True

    def handle_exit(sig: int, frame: Any) -> None:
        if sig == signal.SIGINT and not warned.is_set() and not server.should_exit:
            unsaved = viewer.unsaved_sources()
            if unsaved:
                warned.set()
                names = ", ".join(str(s.path) for s in unsaved)
                print(f"orvane view: unsaved edits in {names}: save them in the page, or press Ctrl-C again to "
                      f"stop now; stopping in {grace:g} s, the unsaved edits kept in recovery files",
                      file=sys.stderr, flush=True)
                threading.Thread(target=wait_then_stop, name="orvane-view-grace", daemon=True).start()
                return
        original(sig, frame)

    return handle_exit


def _keep_unsaved(viewer: Any) -> None:
    """Writes the recovery file of every file whose edits are still unsaved, and says where."""
    for source, where in viewer.write_recoveries():
        if isinstance(where, str):
            print(f"orvane view: the unsaved edits of {source.path} could not be kept: {where}",
                  file=sys.stderr, flush=True)
        else:
            print(f"orvane view: the unsaved edits of {source.path} are kept in {where}; the next "
                  "'orvane view' of the file offers to re-apply them", file=sys.stderr, flush=True)
