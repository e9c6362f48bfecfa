"""The 48 kHz-shaped DeepFilterNet hop of make_dfn48k_model.py against ONNX Runtime, in one process,
with our weights as float32, bf16 and 8-bit blocks (tools/quantize.py's conversion) and the peer's
float32 graph beside its own dynamically quantized int8 graph (onnxruntime.quantization).

The same records become a per-hop ONNX graph (the window of spectral frames, which is the
convolutions' history, and every GRU state as inputs; the enhanced frame and the next states as
outputs), run by onnxruntime with one intra-op and one inter-op thread. Our hop runs through
the small shared library dfn_hop_lib (ctypes). Both are checked to give the same frames first,
then timed in alternating blocks; the script also probes the core's read bandwidth over a buffer
of the weights' size and reports which fraction of it the hop's weight stream reaches, and over a
buffer twice the last-level cache (memory bandwidth: what the hop would get if its weights did
not stay in cache).

    taskset -c 3 python3 bench/dfn_peer.py [--lib build/bench/bench/libdfn_hop_lib.so] [--reps 15]
        [--weights f32 bf16 q8]

Needs onnx and onnxruntime (requirements-bench.txt). Pin to one core: the peer is told to use one
thread, and the bandwidth probe is per core.
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import os
import statistics
import sys
import tempfile
import time
from typing import Any, Dict, List, Tuple

import numpy as np

from veqtools.bench import make_dfn48k_model
from veqtools import veqmodel as w
from veqtools.encoder import narrow_bytes, narrow_values
from veqtools.quantize import ELEMENT_TYPES, narrow_section

HERE = os.path.dirname(os.path.abspath(__file__))


def f32(t: Any) -> np.ndarray:
    """A record tensor as a contiguous float32 array (a narrow one: the values it holds)."""
    if isinstance(t, w.Narrow):
        return np.ascontiguousarray(narrow_values(t), dtype=np.float32)
    if isinstance(t, w.Strided):
        flat = np.asarray(t.data, dtype=np.float32).reshape(-1)
        t = np.lib.stride_tricks.as_strided(flat, shape=tuple(t.shape), strides=tuple(4 * s for s in t.strides))
    return np.ascontiguousarray(np.asarray(t, dtype=np.float32))


def pointwise(t: Any, out: int, inp: int) -> np.ndarray:
    """A pointwise convolution's [out, in, 1, 1] weight (a narrow one stores the [in, out] matrix)."""
    m = f32(t)
    return np.ascontiguousarray((m.reshape(inp, out).T if isinstance(t, w.Narrow) else m).reshape(out, inp, 1, 1))


def weight_bytes(record: Any) -> int:
    """Bytes of every parameter tensor in the records (what one hop streams)."""
    if isinstance(record, w.Narrow):
        return len(narrow_bytes(record))
    if isinstance(record, (np.ndarray, w.Strided)):
        return f32(record).nbytes
    if dataclasses.is_dataclass(record):
        return sum(weight_bytes(getattr(record, f.name)) for f in dataclasses.fields(record))
    if isinstance(record, (list, tuple)):
        return sum(weight_bytes(r) for r in record)
    return 0


class Graph:
    """A small builder over onnx.helper: constants, nodes with generated names."""

    def __init__(self) -> None:
        from onnx import helper
        self.h = helper
        self.nodes: List[Any] = []
        self.inits: List[Any] = []
        self.n = 0

    def name(self, base: str) -> str:
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, value: Any, dtype: Any = np.float32) -> str:
        from onnx import numpy_helper
        name = self.name("c")
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(np.asarray(value, dtype=dtype)), name))
        return name

    def ints(self, *v: int) -> str:
        return self.const(np.array(v, dtype=np.int64), np.int64)

    def op(self, kind: str, inputs: List[str], n_out: int = 1, **attrs: Any) -> Any:
        outs = [self.name(kind) for _ in range(n_out)]
        self.nodes.append(self.h.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def slice(self, x: str, starts: List[int], ends: List[int], axes: List[int], steps: List[int] = None) -> str:
        args = [x, self.ints(*starts), self.ints(*ends), self.ints(*axes)]
        if steps is not None:
            args.append(self.ints(*steps))
        return self.op("Slice", args)

    def reshape(self, x: str, *shape: int) -> str:
        return self.op("Reshape", [x, self.ints(*shape)])


def batch_norm(g: Graph, x: str, n: Any) -> str:
    return g.op("BatchNormalization", [x, g.const(f32(n.weight).reshape(-1)), g.const(f32(n.bias).reshape(-1)),
                                       g.const(f32(n.running_mean).reshape(-1)),
                                       g.const(f32(n.running_var).reshape(-1))], epsilon=1e-5)


def onnx_model(graph: Any) -> Any:
    from onnx import helper
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def one_thread_session(model: bytes, **options: Any) -> Any:
    """An onnxruntime CPU session told to use one intra-op and one inter-op thread."""
    import onnxruntime as ort
    opt = ort.SessionOptions()
    opt.intra_op_num_threads = 1
    opt.inter_op_num_threads = 1
    for name, value in options.items():
        setattr(opt, name, value)
    return ort.InferenceSession(model, opt, providers=["CPUExecutionProvider"])


def conv_norm_act(g: Graph, x: str, p: Any, c_in: int, c_out: int, kernel: Tuple[int, int], *, lookahead: int = 0,
                  fstride: int = 1, act: str = "Relu", fpad: bool = True, tpad: bool = True,
                  separable: bool = False) -> str:
    kt, kf = kernel
    left = right = top = bottom = 0
    if fpad:
        left, right = (kf - 1) // 2, (kf - 1) - (kf - 1) // 2
    if tpad:
        top, bottom = kt - 1 - lookahead, lookahead
    groups = int(np.gcd(c_in, c_out)) if separable else 1
    wt = f32(p.conv.weight).reshape(c_out, c_in // groups, kt, kf)
    args = [x, g.const(wt)] + ([g.const(f32(p.conv.bias).reshape(-1))] if p.conv.bias is not None else [])
    y = g.op("Conv", args, group=groups, pads=[top, left, bottom, right], strides=[1, fstride])
    if separable and groups > 1 and (kt, kf) != (1, 1):
        y = g.op("Conv", [y, g.const(pointwise(p.pointwise.weight, c_out, c_out))])
    y = batch_norm(g, y, p.norm)
    return g.op(act, [y]) if act else y


def pixel_shuffle(g: Graph, x: str, p: Any, ch: int, factor: int, kernel: Tuple[int, int], f_in: int) -> str:
    kt, kf = kernel
    left, right = (kf - 1) // 2, (kf - 1) - (kf - 1) // 2
    y = g.op("Conv", [x, g.const(f32(p.conv.weight).reshape(ch, 1, kt, kf))], group=ch,
             pads=[kt - 1, left, 0, right])
    y = g.op("Conv", [y, g.const(pointwise(p.pointwise.weight, factor * ch, ch))])
    y = batch_norm(g, y, p.norm)
    y = g.op("Relu", [y])
    # Channel j*ch + k lands at output channel k, column f*factor + j.
    y = g.reshape(y, factor, ch, 1, f_in)
    y = g.op("Transpose", [y], perm=[1, 2, 3, 0])
    return g.reshape(y, 1, ch, 1, f_in * factor)


def grouped_linear(g: Graph, x: str, p: Any, n_in: int, n_out: int, groups: int, relu: bool = False) -> str:
    wts = np.stack([f32(p.groups[k].weight) for k in range(groups)])  # [G, i, o]
    y = g.op("MatMul", [g.reshape(x, groups, 1, n_in // groups), g.const(wts)])
    y = g.reshape(y, 1, n_out)
    return g.op("Relu", [y]) if relu else y


def gru_layer(g: Graph, x: str, layer: Any, hidden: int, state_in: str) -> Tuple[str, str]:
    """One GRU step; the records keep [in, 3H] in gate order r, z, n, ONNX wants [3H, in] as z, r, n."""
    H = hidden

    def zrn(m: np.ndarray) -> np.ndarray:
        return np.concatenate([m[H:2 * H], m[:H], m[2 * H:]])

    wi, wh = zrn(f32(layer.weight_ih).T), zrn(f32(layer.weight_hh).T)
    b = np.concatenate([zrn(f32(layer.bias_ih).reshape(-1)), zrn(f32(layer.bias_hh).reshape(-1))])
    y, h = g.op("GRU", [g.reshape(x, 1, 1, -1), g.const(wi[None]), g.const(wh[None]), g.const(b[None]), "",
                        state_in], n_out=2, hidden_size=H, linear_before_reset=1)
    return g.reshape(y, 1, H), h


def squeezed_gru(g: Graph, x: str, p: Any, n_in: int, hidden: int, layers: int, groups: int, states: List[str],
                 out_size: int = None) -> Tuple[str, List[str]]:
    y = grouped_linear(g, x, p.input, n_in, hidden, groups, relu=True)
    new_states = []
    for l in range(layers):
        y, h = gru_layer(g, y, p.gru.layers[l], hidden, states[l])
        new_states.append(h)
    if out_size is not None:
        y = grouped_linear(g, y, p.output, hidden, out_size, groups, relu=True)
    return y, new_states


def build_onnx(net: Any) -> Tuple[bytes, List[Tuple[str, int]]]:
    """The per-hop graph of the network; returns the model and its state inputs (name, layer count)."""
    from onnx import TensorProto, helper

    c, p = net.config, net.params
    g = Graph()
    F = c.fft_size // 2 + 1
    Wn, E, Fdf, ch, H, G = c.df_order, c.erb_bands, c.df_bins, c.channels, c.embedding_size, c.linear_groups
    sep, ik, k = c.separable, tuple(c.input_kernel), tuple(c.kernel)
    P, Q = E * ch // 4, Fdf * ch // 2
    te = c.df_order - c.df_lookahead + c.conv_lookahead
    ts = te - c.input_kernel[0]
    cur = c.df_order - c.df_lookahead - 1
    hop, fft = np.float32(c.hop_size), np.float32(c.fft_size)
    scale = np.float32(np.float32(2.0) * hop) / np.float32(fft * fft)

    groups = [("h_enc", c.encoder_gru_layers), ("h_erb", c.erb_gru_layers), ("h_df", c.df_gru_layers)]
    state_names = {name: [f"{name}{l}" for l in range(n)] for name, n in groups}

    s = g.op("Mul", ["window", g.const(scale)])  # [1, 2, F, W]
    s1 = g.slice(s, [ts], [te], [3])  # [1, 2, F, Tin]
    sq = g.op("Mul", [s1, s1])
    power = g.op("ReduceSum", [sq, g.ints(1)], keepdims=0)  # [1, F, Tin]
    power = g.op("Transpose", [power], perm=[0, 2, 1])
    bands = g.op("MatMul", [power, g.const(f32(p.erb_filterbank))])  # [1, Tin, E]
    erb = g.op("Mul", [g.op("Log", [g.op("Add", [bands, g.const(1e-10)])]), g.const(10.0 / np.log(10.0) / 40.0)])
    erb = g.op("Unsqueeze", [erb, g.ints(1)])  # [1, 1, Tin, E]
    spec = g.slice(g.op("Transpose", [s1], perm=[0, 1, 3, 2]), [0], [Fdf], [3])  # [1, 2, Tin, Fdf]

    pe = p.encoder
    e0 = conv_norm_act(g, erb, pe.erb_conv0, 1, ch, ik, lookahead=c.conv_lookahead, tpad=False, separable=sep)
    e1 = conv_norm_act(g, e0, pe.erb_conv1, ch, ch, k, fstride=2, separable=sep)
    e2 = conv_norm_act(g, e1, pe.erb_conv2, ch, ch, k, fstride=2, separable=sep)
    e3 = conv_norm_act(g, e2, pe.erb_conv3, ch, ch, k, separable=sep)
    d0 = conv_norm_act(g, spec, pe.df_conv0, 2, ch, ik, lookahead=c.conv_lookahead, tpad=False, separable=sep)
    d1 = conv_norm_act(g, d0, pe.df_conv1, ch, ch, k, fstride=2, separable=sep)
    u = g.reshape(g.op("Transpose", [d1], perm=[0, 2, 3, 1]), 1, Q)
    u = grouped_linear(g, u, pe.df_embedding, Q, P, G, relu=True)
    e = g.reshape(g.op("Transpose", [e3], perm=[0, 2, 3, 1]), 1, P)
    x = g.op("Concat", [e, u], axis=1)
    emb, enc_states = squeezed_gru(g, x, pe.embedding_gru, 2 * P, H, c.encoder_gru_layers, G, state_names["h_enc"])

    pd = p.erb_decoder
    y, erb_states = squeezed_gru(g, emb, pd.embedding_gru, H, H, c.erb_gru_layers, G, state_names["h_erb"],
                                 out_size=P)
    f3 = P // ch
    y = g.op("Transpose", [g.reshape(y, 1, 1, f3, ch)], perm=[0, 3, 1, 2])  # [1, ch, 1, f3]
    xx = g.op("Add", [conv_norm_act(g, e3, pd.skip_conv3, ch, ch, (1, 1), separable=sep), y])
    xx = conv_norm_act(g, xx, pd.level_conv3, ch, ch, k, separable=sep)
    xx = g.op("Add", [conv_norm_act(g, e2, pd.skip_conv2, ch, ch, (1, 1), separable=sep), xx])
    xx = pixel_shuffle(g, xx, pd.upsample2, ch, 2, k, f3)
    xx = g.op("Add", [conv_norm_act(g, e1, pd.skip_conv1, ch, ch, (1, 1), separable=sep), xx])
    xx = pixel_shuffle(g, xx, pd.upsample1, ch, 2, k, 2 * f3)
    xx = g.op("Add", [conv_norm_act(g, e0, pd.skip_conv0, ch, ch, (1, 1), separable=sep), xx])
    m = conv_norm_act(g, xx, pd.mask_conv, ch, 1, k, act="Sigmoid", separable=sep)  # [1, 1, 1, E]
    m = g.reshape(m, 1, E)

    pf = p.df_decoder
    O2 = 2 * c.df_order
    yd, df_states = squeezed_gru(g, emb, pf.df_gru, H, H, c.df_gru_layers, G, state_names["h_df"])
    skip = conv_norm_act(g, d0, pf.df_skip_conv, ch, O2, (1, 1), separable=sep)  # [1, 2O, 1, Fdf]
    z = g.op("Tanh", [grouped_linear(g, yd, pf.df_output, H, Fdf * O2, G)])
    z = g.op("Add", [g.reshape(z, 1, Fdf, O2), g.reshape(g.op("Transpose", [skip], perm=[0, 2, 3, 1]), 1, Fdf, O2)])
    kr = g.slice(z, [0], [O2], [2], [2])  # [1, Fdf, O]
    ki = g.slice(z, [1], [O2], [2], [2])
    re = g.reshape(g.slice(s, [0, 0], [1, Fdf], [1, 2]), 1, Fdf, Wn)
    im = g.reshape(g.slice(s, [1, 0], [2, Fdf], [1, 2]), 1, Fdf, Wn)
    low_re = g.op("ReduceSum", [g.op("Sub", [g.op("Mul", [kr, re]), g.op("Mul", [ki, im])]), g.ints(2)], keepdims=0)
    low_im = g.op("ReduceSum", [g.op("Add", [g.op("Mul", [ki, re]), g.op("Mul", [kr, im])]), g.ints(2)], keepdims=0)
    low = g.op("Concat", [low_re, low_im], axis=0)  # [2, Fdf]
    high = g.reshape(g.slice(s, [Fdf, cur], [F, cur + 1], [2, 3]), 2, F - Fdf)
    full = g.op("Concat", [low, high], axis=1)  # [2, F]
    gains = g.op("MatMul", [g.op("Max", [m, g.const(1e-4)]), g.const(f32(p.erb_inverse))])  # [1, F]
    g.nodes.append(helper.make_node("Div", [g.op("Mul", [full, gains]), g.const(scale)], ["frame"]))

    outputs = [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [2, F])]
    inputs = [helper.make_tensor_value_info("window", TensorProto.FLOAT, [1, 2, F, Wn])]
    for names, new in ((state_names["h_enc"], enc_states), (state_names["h_erb"], erb_states),
                       (state_names["h_df"], df_states)):
        for name, out in zip(names, new):
            inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1, H]))
            g.nodes.append(helper.make_node("Identity", [out], [name + "_next"]))
            outputs.append(helper.make_tensor_value_info(name + "_next", TensorProto.FLOAT, [1, 1, H]))
    model = onnx_model(helper.make_graph(g.nodes, "dfn_hop", inputs, outputs, g.inits))
    states = [n for names in state_names.values() for n in names]
    return model.SerializeToString(), [(n, H) for n in states]


class OrtHop:
    """The per-hop graph with its states kept between calls, bound once to fixed buffers."""

    def __init__(self, model: bytes, states: List[Tuple[str, int]], F: int, Wn: int) -> None:
        import onnxruntime as ort
        self.sess = one_thread_session(model, execution_mode=ort.ExecutionMode.ORT_SEQUENTIAL,
                                       graph_optimization_level=ort.GraphOptimizationLevel.ORT_ENABLE_ALL)
        self.window = np.zeros((1, 2, F, Wn), np.float32)
        self.frame = np.zeros((2, F), np.float32)
        self.names = [n for n, _ in states]
        self.bufs = [[np.zeros((1, 1, h), np.float32) for _ in range(2)] for _, h in states]
        self.flip = 0
        self.bindings = []
        for flip in range(2):  # states read from buffer `flip`, written to the other
            b = self.sess.io_binding()
            b.bind_cpu_input("window", self.window)
            b.bind_output("frame", "cpu", 0, np.float32, list(self.frame.shape), self.frame.ctypes.data)
            for name, pair in zip(self.names, self.bufs):
                b.bind_cpu_input(name, pair[flip])
                out = pair[1 - flip]
                b.bind_output(name + "_next", "cpu", 0, np.float32, list(out.shape), out.ctypes.data)
            self.bindings.append(b)

    def reset(self) -> None:
        for pair in self.bufs:
            for b in pair:
                b[:] = 0.0

    def hop(self) -> None:
        self.sess.run_with_iobinding(self.bindings[self.flip])
        self.flip ^= 1

    def time(self, hops: int) -> float:
        t0 = time.perf_counter()
        for _ in range(hops):
            self.sess.run_with_iobinding(self.bindings[self.flip])
            self.flip ^= 1
        return time.perf_counter() - t0


def call_overhead_us(reps: int = 2000) -> float:
    """The Python-side cost of one bound run, measured on a one-node graph: the peer's figures
    include it, ours (timed inside the library) do not."""
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "id",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    sess = one_thread_session(onnx_model(graph).SerializeToString())
    x, y = np.zeros(1, np.float32), np.zeros(1, np.float32)
    b = sess.io_binding()
    b.bind_cpu_input("x", x)
    b.bind_output("y", "cpu", 0, np.float32, [1], y.ctypes.data)
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(reps):
            sess.run_with_iobinding(b)
        best = min(best, (time.perf_counter() - t0) / reps)
    return best * 1e6


def load_lib(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    vp, fp = ctypes.c_void_p, ctypes.POINTER(ctypes.c_float)
    lib.veq_bench_dfn_open.restype = vp
    lib.veq_bench_dfn_open.argtypes = [ctypes.c_char_p]
    lib.veq_bench_dfn_close.argtypes = [vp]
    lib.veq_bench_dfn_reset.argtypes = [vp]
    lib.veq_bench_dfn_hop.argtypes = [vp, fp, fp]
    lib.veq_bench_dfn_time.restype = ctypes.c_double
    lib.veq_bench_dfn_time.argtypes = [vp, fp, ctypes.c_int]
    lib.veq_bench_read_bandwidth.restype = ctypes.c_double
    lib.veq_bench_read_bandwidth.argtypes = [ctypes.c_uint64, ctypes.c_int]
    return lib


def last_level_cache_bytes() -> int:
    """The largest CPU cache Linux reports for cpu0 (0 when it reports none)."""
    base = "/sys/devices/system/cpu/cpu0/cache"
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    best = 0
    for entry in os.listdir(base) if os.path.isdir(base) else []:
        try:
            with open(os.path.join(base, entry, "size")) as f:
                text = f.read().strip()
        except OSError:
            continue
        if text and text[-1] in units and text[:-1].isdigit():
            best = max(best, int(text[:-1]) * units[text[-1]])
        elif text.isdigit():
            best = max(best, int(text))
    return best


def as_fp(a: np.ndarray) -> Any:
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def check_same(lib: ctypes.CDLL, ours: int, peer: OrtHop, F: int, Wn: int, hops: int = 6) -> float:
    """Streams the same frames through both from zero states; returns the largest difference
    relative to the frame's largest magnitude."""
    rng = np.random.default_rng(3)
    window = np.zeros((1, 2, F, Wn), np.float32)
    out = np.zeros((2, F), np.float32)
    lib.veq_bench_dfn_reset(ours)
    peer.reset()
    worst = 0.0
    for _ in range(hops):
        window[..., :-1] = window[..., 1:].copy()
        window[..., -1] = rng.standard_normal((1, 2, F)).astype(np.float32)
        if lib.veq_bench_dfn_hop(ours, as_fp(window), as_fp(out)) != 0:
            raise RuntimeError("our hop failed")
        peer.window[:] = window
        peer.hop()
        worst = max(worst, float(np.max(np.abs(out - peer.frame)) / max(np.max(np.abs(out)), 1e-30)))
    return worst


def check_same_peers(a: OrtHop, b: OrtHop, F: int, Wn: int, hops: int = 6) -> float:
    """As check_same, between two graphs."""
    rng = np.random.default_rng(3)
    a.reset()
    b.reset()
    worst = 0.0
    for _ in range(hops):
        a.window[..., :-1] = a.window[..., 1:].copy()
        a.window[..., -1] = rng.standard_normal((1, 2, F)).astype(np.float32)
        b.window[:] = a.window
        a.hop()
        b.hop()
        worst = max(worst, float(np.max(np.abs(a.frame - b.frame)) / max(np.max(np.abs(a.frame)), 1e-30)))
    return worst


def summary(xs: List[float]) -> Tuple[float, float]:
    return min(xs), statistics.median(xs)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lib", default=os.path.join(HERE, "..", "build", "bench", "bench", "libdfn_hop_lib.so"))
    ap.add_argument("--reps", type=int, default=15, help="alternating blocks per side")
    ap.add_argument("--hops", type=int, default=200, help="hops per block")
    ap.add_argument("--weights", nargs="+", default=["f32", "bf16", "q8"], choices=["f32", *sorted(ELEMENT_TYPES)],
                    help="our element types to time (the first is the one the bandwidth lines describe)")
    args = ap.parse_args()

    import onnxruntime as ort
    from onnxruntime.quantization import QuantType, quantize_dynamic

    cfg = make_dfn48k_model.config()
    net = w.random_dfn(48, cfg)
    F, Wn = cfg.fft_size // 2 + 1, cfg.df_order
    lib = load_lib(args.lib)
    ours: Dict[str, int] = {}
    nets: Dict[str, Any] = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dfn48k.veqmodel")
        make_dfn48k_model.write(path, net)
        for kind in args.weights:
            kpath = path
            nets[kind] = net
            if kind != "f32":
                from veqtools.reader import read_model
                # as tools/quantize.py converts by default (8-bit: pointwise convolutions too)
                narrowed, _ = narrow_section(read_model(path)[0], ELEMENT_TYPES[kind], convs=True)
                kpath = os.path.join(tmp, f"dfn48k-{kind}.veqmodel")
                w.write_model(kpath, narrowed)
                nets[kind] = narrowed.network
            ours[kind] = lib.veq_bench_dfn_open(kpath.encode())
            if not ours[kind]:
                print(f"our {kind} network did not load", file=sys.stderr)
                return 1
        model, states = build_onnx(net)
        f32_onnx = os.path.join(tmp, "hop.onnx")
        int8_onnx = os.path.join(tmp, "hop-int8.onnx")
        with open(f32_onnx, "wb") as f:
            f.write(model)
        quantize_dynamic(f32_onnx, int8_onnx, weight_type=QuantType.QInt8)
        with open(int8_onnx, "rb") as f:
            model_int8 = f.read()
    peers = {"onnxruntime float32": OrtHop(model, states, F, Wn),
             "onnxruntime int8 (quantize_dynamic)": OrtHop(model_int8, states, F, Wn)}
    # Each of ours against the float32 graph of the values it holds; the int8 graph against float32.
    diffs = {}
    for kind, handle in ours.items():
        held_model, held_states = build_onnx(nets[kind]) if kind != "f32" else (model, states)
        diffs[kind] = check_same(lib, handle, OrtHop(held_model, held_states, F, Wn), F, Wn)
    diffs["onnxruntime int8 vs float32"] = check_same_peers(peers["onnxruntime float32"],
                                                            peers["onnxruntime int8 (quantize_dynamic)"], F, Wn)
    limits = {"f32": 1e-3, "bf16": 1e-3, "q8": 5e-2}
    for kind in ours:
        if not diffs[kind] < limits[kind]:
            print(f"the ONNX graph and our {kind} network disagree (largest relative difference {diffs[kind]:.3g})",
                  file=sys.stderr)
            return 1

    rng = np.random.default_rng(1)
    window = rng.standard_normal((1, 2, F, Wn)).astype(np.float32)
    for peer in peers.values():
        peer.window[:] = window
        peer.time(50)
    for handle in ours.values():
        lib.veq_bench_dfn_time(handle, as_fp(window), 50)  # warm, weights into cache
    times: Dict[str, List[float]] = {name: [] for name in list(ours) + list(peers)}
    for _ in range(args.reps):
        for kind, handle in ours.items():
            times[kind].append(lib.veq_bench_dfn_time(handle, as_fp(window), args.hops) / args.hops * 1e6)
        for name, peer in peers.items():
            times[name].append(peer.time(args.hops) / args.hops * 1e6)
    first = args.weights[0]
    wbytes = {kind: weight_bytes(nets[kind].params) for kind in ours}
    bw = [lib.veq_bench_read_bandwidth(wbytes[first], 20) for _ in range(5)]
    for handle in ours.values():
        lib.veq_bench_dfn_close(handle)
    llc = last_level_cache_bytes()
    big = 2 * llc if llc else 1 << 30
    bw_big = [lib.veq_bench_read_bandwidth(big, 3) for _ in range(3)]

    base = "onnxruntime float32"
    print(f"DeepFilterNet 48k hop, {args.reps} alternating blocks of {args.hops} hops, onnxruntime {ort.__version__}, "
          f"CPU affinity {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
    print("  outputs agree (largest difference relative to the frame's largest magnitude, each of ours against the "
          "float32 graph of the weights it holds): " + ", ".join(f"{k} {v:.2e}" for k, v in diffs.items()))
    for name, t in times.items():
        t_min, t_med = summary(t)
        # Ratios from each block's pair, so that a slow moment of the machine falls on both sides.
        pair = statistics.median(p / o for p, o in zip(times[base], t))
        label = f"ours {name}" if name in ours else name
        extra = f"  weights {wbytes[name] / 1e6:.2f} MB" if name in ours else ""
        print(f"  {label:<38} min {t_min:8.1f} us  median {t_med:8.1f} us  onnxruntime float32 / this "
              f"{pair:.2f}x{extra}")
    print(f"  (onnxruntime's figures include ~{call_overhead_us():.1f} us Python call cost per run)")
    o_min, o_med = summary(times[first])
    bw_best = max(bw)
    floor_us = wbytes[first] / bw_best * 1e6
    print(f"  {first} weights per hop {wbytes[first] / 1e6:.2f} MB; read bandwidth of one core over that size: "
          f"best {bw_best / 1e9:.1f} GB/s (median {statistics.median(bw) / 1e9:.1f}), floor {floor_us:.0f} us/hop")
    print(f"  our {first} hop streams weights at {wbytes[first] / o_min / 1e3:.1f} GB/s (min time) = "
          f"{floor_us / o_min * 100:.0f}% of the probe (median {floor_us / o_med * 100:.0f}%)")
    big_best = max(bw_big)
    print(f"  read bandwidth over {big / 1e6:.0f} MB (2x the {llc / 1e6:.0f} MB last-level cache): "
          f"best {big_best / 1e9:.1f} GB/s (median {statistics.median(bw_big) / 1e9:.1f}); "
          f"from memory the {first} weights would take {wbytes[first] / big_best * 1e6:.0f} us/hop, "
          f"{wbytes[first] / big_best * 1e6 / o_min * 100:.0f}% of our hop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
