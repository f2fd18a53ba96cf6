"""The viewer's HTTP server: a Starlette app over :class:`orvane.view.state.Viewer`.

Every request must carry the server's token (``?token=`` or the header
``Authorization: token <token>``) and, when the browser sends an ``Origin``,
come from the server's own origin; anything else is answered 403 before a
route runs, and a body beyond :func:`orvane.view.regions.body_limit` of the
largest grid is answered 413. Only the files named at start are ever read or
written: requests name entries by id, never by path.

Label edits are shared by every page of the server: there is one label state
and one undo history per file, whichever tab made an edit, and pages poll
``/api/version`` to show the others' edits.

Routes: the page (``/``), the JSON API of ``/api/...`` and two binary forms
the page draws from (``/api/cscan.bin``, ``/api/labels.bin``; the same
numbers as their JSON forms, without the cost of printing a million of them).
"""

from __future__ import annotations

import asyncio
import hmac
import json
import math
import struct
from importlib import resources
from pathlib import Path
from typing import Any, Awaitable, Callable

import numpy as np
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import HTMLResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from orvane.view import export as exports
from orvane.view.regions import RegionError, body_limit
from orvane.view.state import Entry, FileChangedError, RequestError, Viewer

_Handler = Callable[[Request], Awaitable[Response]]
_HEADERS = {"Cache-Control": "no-store", "Referrer-Policy": "no-referrer", "X-Content-Type-Options": "nosniff"}


def _json(body: Any, status: int = 200) -> Response:
    text = json.dumps(body, separators=(",", ":"), allow_nan=False)
    return Response(text, status_code=status, media_type="application/json", headers=_HEADERS)


def _error(status: int, message: str) -> Response:
    return _json({"error": message}, status)


class Guard:
    """ASGI middleware: the token and the Origin check in front of every HTTP and websocket request."""

    def __init__(self, app: ASGIApp, token: str, origins: Callable[[], set[str]]) -> None:
        self.app = app
        self.token = token.encode()
        self.origins = origins

    def _refusal(self, scope: Scope) -> str | None:
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope.get("headers", [])}
        origin = headers.get("origin")
        if origin is not None and origin not in self.origins():
            return f"requests from origin {origin!r} are refused"
        offered = ""
        auth = headers.get("authorization", "")
        if auth.lower().startswith("token "):
            offered = auth[6:].strip()
        else:
            from urllib.parse import parse_qs
            offered = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token", [""])[0]
        if not hmac.compare_digest(offered.encode(), self.token):
            return "a valid token is needed (?token= or the header 'Authorization: token <token>')"
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket"):
            refusal = self._refusal(scope)
            if refusal is not None:
                if scope["type"] == "websocket":
                    await send({"type": "websocket.close", "code": 1008})
                    return
                await _error(403, refusal)(scope, receive, send)
                return
        await self.app(scope, receive, send)


class BodyLimit:
    """ASGI middleware: a request body larger than ``limit()`` bytes is answered 413 before a route runs.

    The body is read here (a declared ``Content-Length`` beyond the limit is
    refused before any of it is read) and handed on to the route whole.
    """

    def __init__(self, app: ASGIApp, limit: Callable[[], int]) -> None:
        self.app = app
        self.limit = limit

    async def _refuse(self, limit: int, scope: Scope, receive: Receive, send: Send) -> None:
        await _error(413, f"the request body is larger than the {limit} bytes a request may send")(
            scope, receive, send)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        limit = self.limit()
        declared = dict(scope.get("headers", [])).get(b"content-length", b"0")
        if not declared.isdigit() or int(declared) > limit:
            await self._refuse(limit, scope, receive, send)
            return
        chunks, size, more = [], 0, True
        while more:
            message = await receive()
            if message["type"] != "http.request":  # the client went away
                return
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > limit:
                await self._refuse(limit, scope, receive, send)
                return
            chunks.append(chunk)
            more = message.get("more_body", False)
        replayed = False

        async def replay() -> Message:
            nonlocal replayed
            if replayed:
                return await receive()
            replayed = True
            return {"type": "http.request", "body": b"".join(chunks), "more_body": False}

        await self.app(scope, replay, send)


def _float_param(request: Request, name: str) -> float | None:
    text = request.query_params.get(name)
    if text is None or text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        raise RequestError(f"{name} must be a number, got {text!r}") from None
    if not math.isfinite(value):
        raise RequestError(f"{name} must be a finite number, got {text!r}")
    return value


def _int_param(request: Request, name: str) -> int:
    text = request.query_params.get(name)
    if text is None:
        raise RequestError(f"missing query parameter {name!r}")
    try:
        return int(text)
    except ValueError:
        raise RequestError(f"{name} must be an integer, got {text!r}") from None


def _switch_param(request: Request, name: str, default: bool) -> bool:
    text = request.query_params.get(name)
    if text is None or text == "":
        return default
    if text not in ("0", "1"):
        raise RequestError(f"{name} must be 0 or 1, got {text!r}")
    return text == "1"


_UNITS = {"absmax": "|amplitude|", "power": "sum of squares", "gate_max": "|amplitude|", "peak": "amplitude"}


def _export_look(request: Request) -> exports.Look:
    """The page's colouring named in an export's query: colormap, lo and hi, db, opacity, hide."""
    colormap = request.query_params.get("colormap", "auto")
    if colormap not in exports.COLOUR_MAPS:
        raise RequestError(f"colormap must be one of {', '.join(exports.COLOUR_MAPS)}, got {colormap!r}")
    lo, hi = _float_param(request, "lo"), _float_param(request, "hi")
    if (lo is None) != (hi is None):
        raise RequestError("give both lo and hi to lock the colour range, or neither")
    if lo is not None and hi is not None and not lo < hi:
        raise RequestError(f"the colour range's lo ({lo:g}) must lie below its hi ({hi:g})")
    opacity = _float_param(request, "opacity")
    if opacity is not None and not 0 <= opacity <= 1:
        raise RequestError(f"opacity must lie from 0 to 1, got {opacity:g}")
    hide = request.query_params.get("hide")
    hidden = (frozenset({"healthy"}) if hide is None
              else frozenset(n.strip().lower() for n in hide.split(",") if n.strip()))
    return exports.Look(colormap, lo, hi, _switch_param(request, "db", False),
                        exports.Look.opacity if opacity is None else opacity, hidden)


def _export_frame(request: Request, entry: Entry, mode: str) -> exports.Frame | None:
    """The title, pixel size and unit of an exported C-scan's frame; None with ``frame=0``."""
    if not _switch_param(request, "frame", True):
        return None
    timed = bool(entry.samplerate)
    unit = {"tof": "ns" if timed else "sample",
            "centroid": "MHz" if timed else "cycles/sample"}.get(mode, _UNITS.get(mode, ""))
    title = f"{Path(str(entry.source.path or 'scan')).name}"
    title += f" · cube {entry.cube}" if entry.cube is not None else ""
    title += f" · {mode}"
    t0, t1 = request.query_params.get("t0"), request.query_params.get("t1")
    if mode not in ("absmax", "power") and t0 and t1:
        title += f" {t0}-{t1} {'ns' if timed else 'samples'}"
        if request.query_params.get("surface"):
            title += " after the surface"
    return exports.Frame(title, entry.resolution or None, unit)


def _image_json(image: np.ndarray[Any, Any], mode: str) -> list[list[Any]]:
    """An image as JSON rows: integers for the amplitude modes, null where a pixel has no (finite) value."""
    finite = np.isfinite(image)
    values = image if finite.all() else np.where(finite, image, 0.0)
    if mode in ("absmax", "gate_max", "peak"):
        values = values.astype(np.int64)
    if finite.all():
        return values.tolist()  # type: ignore[no-any-return]
    rows = values.astype(object)
    rows[~finite] = None
    return rows.tolist()  # type: ignore[no-any-return]


def build_app(viewer: Viewer, token: str, origins: Callable[[], set[str]]) -> ASGIApp:
    """The guarded ASGI app of one viewer."""

    def entry_of(request: Request) -> Entry:
        return viewer.entry(request.query_params.get("file"))

    def api(work: Callable[[Request], Any]) -> _Handler:
        """A route whose work runs in a worker thread; refusals become 400 and 409 answers."""
        async def handler(request: Request) -> Response:
            try:
                result = await work(request) if _is_async(work) else await run_in_threadpool(work, request)
            except (RequestError, RegionError) as error:
                return _error(400, str(error))
            except FileChangedError as error:
                return _error(409, str(error))
            except ValueError as error:  # refused by the library (a bad gate, ...)
                return _error(400, str(error))
            except (OSError, RuntimeError) as error:  # a storage failure: the server keeps running
                return _error(500, str(error))
            return result if isinstance(result, Response) else _json(result)
        return handler

    def files(request: Request) -> Any:
        return viewer.describe()

    def cscan_of(request: Request) -> tuple[Entry, str, np.ndarray[Any, Any]]:
        entry = entry_of(request)
        mode = request.query_params.get("mode", "absmax")
        pre = request.query_params.get("pre")
        image = viewer.cscan(entry, mode, _float_param(request, "t0"), _float_param(request, "t1"),
                             _float_param(request, "threshold"), surface=_float_param(request, "surface"),
                             pre=0 if pre is None else _int_param(request, "pre"))
        return entry, mode, image

    def cscan(request: Request) -> Any:
        _, mode, image = cscan_of(request)
        return {"shape": list(image.shape), "values": _image_json(image, mode)}

    def cscan_bin(request: Request) -> Response:
        # Little-endian: uint32 lines, uint32 columns, then the float64 values (NaN: null) line by line.
        # The shape is the image's own, so the header always describes the values that follow.
        _, _, image = cscan_of(request)
        body = struct.pack("<II", *image.shape) + np.ascontiguousarray(image, "<f8").tobytes()
        return Response(body, media_type="application/octet-stream", headers=_HEADERS)

    def ascan(request: Request) -> Any:
        entry = entry_of(request)
        return viewer.ascan(entry, _int_param(request, "line"), _int_param(request, "col"))

    def bscan_of(request: Request) -> dict[str, Any]:
        entry = entry_of(request)
        given = [name for name in ("line", "col") if name in request.query_params]
        if len(given) != 1:
            raise RequestError("name one grid line (line=L) or one column (col=C)")
        return viewer.bscan(entry, given[0], _int_param(request, given[0]))

    def bscan(request: Request) -> Any:
        section = bscan_of(request)
        values = section["values"]
        if not np.isfinite(values).all():
            raise RequestError("the section holds values that are not finite (NaN or inf); use /api/bscan.bin")
        return {**section, "time_ns": section["time_ns"].tolist(), "position_um": section["position_um"].tolist(),
                "values": values.tolist()}

    def bscan_bin(request: Request) -> Response:
        # Little-endian: uint32 positions, uint32 samples, uint32 bytes per value (1: int8, 4: float32), then the
        # float64 times, the float64 positions and the values position by position.
        section = bscan_of(request)
        values = section["values"]
        values = values if values.dtype == np.int8 else np.ascontiguousarray(values, "<f4")
        body = (struct.pack("<III", values.shape[0], values.shape[1], values.dtype.itemsize)
                + np.ascontiguousarray(section["time_ns"], "<f8").tobytes()
                + np.ascontiguousarray(section["position_um"], "<f8").tobytes()
                + np.ascontiguousarray(values).tobytes())
        return Response(body, media_type="application/octet-stream", headers=_HEADERS)

    def labels(request: Request) -> Any:
        entry = entry_of(request)
        grid = entry.labels().reshape(entry.nlines, entry.cols)
        return {"labels": grid.tolist(), "label_names": list(entry.source.label_names), "dirty": entry.dirty()}

    def labels_bin(request: Request) -> Response:
        entry = entry_of(request)
        return Response(entry.labels().tobytes(), media_type="application/octet-stream", headers=_HEADERS)

    async def post_labels(request: Request) -> Any:
        entry = entry_of(request)
        try:
            body = json.loads(await request.body())
        except ValueError as error:  # not JSON, not UTF-8, or a number too long to convert
            raise RequestError(f"the body must be JSON: {error}") from None
        if not isinstance(body, dict) or "class" not in body or "region" not in body:
            raise RequestError("the body must be a JSON object with 'class' and 'region'")
        counts = await run_in_threadpool(viewer.label, entry, body["class"], body["region"])
        return {"counts": counts, "label_names": list(entry.source.label_names), "dirty": entry.dirty()}

    async def measure(request: Request) -> Any:
        # The area of a region before it is applied: {"region": R, "class": name?}.
        entry = entry_of(request)
        try:
            body = json.loads(await request.body())
        except ValueError as error:
            raise RequestError(f"the body must be JSON: {error}") from None
        if not isinstance(body, dict) or "region" not in body:
            raise RequestError("the body must be a JSON object with 'region' (and optionally 'class')")
        return await run_in_threadpool(viewer.measure, entry, body["region"], body.get("class"))

    def undo(request: Request) -> Any:
        return viewer.step(entry_of(request), forward=False)

    def redo(request: Request) -> Any:
        return viewer.step(entry_of(request), forward=True)

    async def save(request: Request) -> Any:
        entry = entry_of(request)
        try:
            await to_completion(viewer.save, entry)
        except RuntimeError as error:
            if not viewer_stopping(error):
                raise
            return _error(503, "the server is stopping: the save was not made and the file is unchanged")
        viewer.after_save(entry)
        return {"saved": True}

    def reload(request: Request) -> Any:
        keep = request.query_params.get("keep_edits", "0")
        if keep not in ("0", "1"):
            raise RequestError(f"keep_edits must be 0 or 1, got {keep!r}")
        return viewer.reload(entry_of(request), keep_edits=keep == "1")

    async def save_as(request: Request) -> Any:
        entry = entry_of(request)
        try:
            body = json.loads(await request.body())
        except ValueError as error:
            raise RequestError(f"the body must be JSON: {error}") from None
        if not isinstance(body, dict) or "name" not in body:
            raise RequestError("the body must be a JSON object with 'name'")
        target = await to_completion(viewer.save_as, entry, body["name"])
        return {"saved_as": str(target)}

    async def rename(request: Request) -> Any:
        entry = entry_of(request)
        try:
            body = json.loads(await request.body())
        except ValueError as error:
            raise RequestError(f"the body must be JSON: {error}") from None
        if not isinstance(body, dict) or "from" not in body or "to" not in body:
            raise RequestError("the body must be a JSON object with 'from' and 'to'")
        return await run_in_threadpool(viewer.rename, entry, body["from"], body["to"])

    def export(request: Request) -> Response:
        what, form = request.query_params.get("what", "image"), request.query_params.get("format", "png")
        if what not in ("image", "mask"):
            raise RequestError(f"what must be 'image' or 'mask', got {what!r}")
        if form not in ("png", "npy") or (what == "image" and form != "png"):
            raise RequestError(f"format must be {'png' if what == 'image' else 'png or npy'}, got {form!r}")
        entry = entry_of(request)
        grid = entry.labels().reshape(entry.nlines, entry.cols)
        if what == "mask":
            body = exports.npy(grid.copy()) if form == "npy" else exports.mask_png(grid)
        else:
            look = _export_look(request)
            frame = _export_frame(request, entry, request.query_params.get("mode", "absmax"))
            entry, mode, image = cscan_of(request)
            every = sorted({n.lower() for e in viewer.entries.values() for n in e.source.label_names[1:]} | {"healthy"})
            body = exports.image_png(image, mode, grid, list(entry.source.label_names), every, look, frame)
        name = f"{Path(str(entry.source.path or 'scan')).stem}-{entry.id}-{what}.{form}"
        return Response(body, media_type="image/png" if form == "png" else "application/octet-stream",
                        headers={**_HEADERS, "Content-Disposition": f'attachment; filename="{name}"'})

    def recover(request: Request) -> Any:
        return viewer.recover(entry_of(request))

    def version(request: Request) -> Any:
        return {"version": viewer.version}

    async def page(request: Request) -> Response:
        return HTMLResponse(_page_html(), headers={**_HEADERS, "Content-Security-Policy": _CSP})

    routes = [
        Route("/", page),
        Route("/api/files", api(files)),
        Route("/api/cscan", api(cscan)),
        Route("/api/cscan.bin", api(cscan_bin)),
        Route("/api/ascan", api(ascan)),
        Route("/api/bscan", api(bscan)),
        Route("/api/bscan.bin", api(bscan_bin)),
        Route("/api/labels", api(labels), methods=["GET"]),
        Route("/api/labels", api(post_labels), methods=["POST"]),
        Route("/api/labels.bin", api(labels_bin)),
        Route("/api/measure", api(measure), methods=["POST"]),
        Route("/api/undo", api(undo), methods=["POST"]),
        Route("/api/redo", api(redo), methods=["POST"]),
        Route("/api/save", api(save), methods=["POST"]),
        Route("/api/reload", api(reload), methods=["POST"]),
        Route("/api/recover", api(recover), methods=["POST"]),
        Route("/api/save_as", api(save_as), methods=["POST"]),
        Route("/api/rename", api(rename), methods=["POST"]),
        Route("/api/export", api(export)),
        Route("/api/version", api(version)),
    ]
    app = Starlette(routes=routes)
    return Guard(BodyLimit(app, lambda: body_limit(viewer.largest_grid())), token, origins)


async def to_completion(work: Callable[..., Any], *args: Any) -> Any:
    """Runs ``work(*args)`` on a worker thread and waits for its end even when the request is cancelled.

    A server told to stop at once (a second Ctrl-C) cancels the requests under
    way; a save must not be abandoned then (the file would be written while
    the answer said it failed): the request waits for the write and answers
    what happened.
    """
    future = asyncio.get_running_loop().run_in_executor(None, lambda: work(*args))
    while True:
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            if future.cancelled():
                raise
            task = asyncio.current_task()
            if task is not None:
                task.uncancel()


def viewer_stopping(error: BaseException) -> bool:
    """Whether a library call was refused because the process is exiting (nothing was written)."""
    return isinstance(error, RuntimeError) and str(error) == "the process is exiting"


def _is_async(fn: Callable[..., Any]) -> bool:
    import inspect
    return inspect.iscoroutinefunction(fn)


# The page loads nothing from elsewhere: its script and style are inlined.
_CSP = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; img-src 'self' data:")


def _page_html() -> str:
    static = resources.files("orvane.view") / "static"
    html = (static / "index.html").read_text(encoding="utf-8")
    return (html.replace("/*VIEWER_CSS*/", (static / "viewer.css").read_text(encoding="utf-8"))
            .replace("/*VIEWER_JS*/", (static / "viewer.js").read_text(encoding="utf-8")))
