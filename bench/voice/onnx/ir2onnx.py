#!/usr/bin/python3
"""Turns the three DeepFilterNet3 IR graphs (OpenVINO .xml + .bin) into ONNX files (opset 17) that
ONNX Runtime runs as batch graphs over a whole clip, the peer bench/voice/run times Advanced
against. The ONNX protobuf is written by hand (no onnx package here).

    ir2onnx.py MODEL_DIR OUT_DIR      writes OUT_DIR/enc.onnx, erb_dec.onnx, df_dec.onnx
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET

import numpy as np

# ---- protobuf wire format ----


def _varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(field, wire):
    return _varint(field << 3 | wire)


def f_int(field, n):
    return _key(field, 0) + _varint(n)


def f_bytes(field, data):
    if isinstance(data, str):
        data = data.encode()
    return _key(field, 2) + _varint(len(data)) + data


def f_float(field, x):
    return _key(field, 5) + struct.pack("<f", x)


# ONNX enums
FLOAT, INT64 = 1, 7
A_FLOAT, A_INT, A_STRING, A_FLOATS, A_INTS, A_STRINGS = 1, 2, 3, 6, 7, 8


def attr(name, value):
    out = f_bytes(1, name)
    if isinstance(value, float):
        return out + f_float(2, value) + f_int(20, A_FLOAT)
    if isinstance(value, int):
        return out + f_int(3, value) + f_int(20, A_INT)
    if isinstance(value, str):
        return out + f_bytes(4, value) + f_int(20, A_STRING)
    if value and isinstance(value[0], str):
        return out + b"".join(f_bytes(9, v) for v in value) + f_int(20, A_STRINGS)
    return out + b"".join(f_int(8, int(v)) for v in value) + f_int(20, A_INTS)


def node(op, inputs, outputs, name, **attrs):
    out = b"".join(f_bytes(1, i) for i in inputs) + b"".join(f_bytes(2, o) for o in outputs)
    out += f_bytes(3, name) + f_bytes(4, op)
    return out + b"".join(f_bytes(5, attr(k, v)) for k, v in attrs.items())


def tensor(name, array):
    array = np.asarray(array)  # (ascontiguousarray would make a scalar 1-D)
    kind = FLOAT if array.dtype == np.float32 else INT64
    return (b"".join(f_int(1, d) for d in array.shape) + f_int(2, kind) + f_bytes(8, name) +
            f_bytes(9, array.astype("<f4" if kind == FLOAT else "<i8").tobytes()))


def value_info(name, kind, dims=None):
    """A tensor of `kind`; `dims` None leaves its shape unsaid, a text names a symbolic dimension."""
    shape = b"" if dims is None else f_bytes(2, b"".join(
        f_bytes(1, f_bytes(2, d) if isinstance(d, str) else f_int(1, d)) for d in dims))
    return f_bytes(1, name) + f_bytes(2, f_bytes(1, f_int(1, kind) + shape))


def model(graph):
    opset = f_bytes(1, "") + f_int(2, 17)
    return f_int(1, 8) + f_bytes(2, "tessarindo-ir2onnx") + f_bytes(7, graph) + f_bytes(8, opset)


# ---- the IR ----

IR_TYPES = {"f32": np.float32, "i64": np.int64, "i32": np.int32, "u8": np.uint8, "i8": np.int8}


class Graph:
    def __init__(self, xml_path, bin_path, time_dim):
        root = ET.parse(xml_path).getroot()
        self.blob = open(bin_path, "rb").read()
        self.layers = {l.get("id"): l for l in root.find("layers")}
        self.sources = {}  # (layer, port) -> (from layer, from port)
        for e in root.find("edges"):
            self.sources[(e.get("to-layer"), e.get("to-port"))] = (e.get("from-layer"), e.get("from-port"))
        self.time_dim = time_dim
        self.nodes, self.inits, self.inputs, self.outputs = [], [], [], []
        self.consts = {}
        self.count = 0
        self.current = ""  # the IR layer being converted, for the node names

    @staticmethod
    def ports(layer, kind):
        part = layer.find(kind)
        return [] if part is None else sorted(part, key=lambda p: int(p.get("id")))

    def tname(self, layer_id, port):
        return "t%s_%s" % (layer_id, port)

    def input_names(self, layer):
        out = []
        for p in self.ports(layer, "input"):
            src = self.sources[(layer.get("id"), p.get("id"))]
            out.append(self.tname(*src))
        return out

    def input_dims(self, layer, k):
        return [int(d.text) for d in self.ports(layer, "input")[k].findall("dim")]

    def const_of(self, layer, k):
        """The value of a layer's k-th input, which must be a Const."""
        p = self.ports(layer, "input")[k]
        src, _ = self.sources[(layer.get("id"), p.get("id"))]
        if src not in self.consts:
            raise ValueError("%s: input %d is not a constant" % (layer.get("name"), k))
        return self.consts[src]

    def fresh(self, stem):
        self.count += 1
        return "%s__%d" % (stem, self.count)

    def add(self, op, inputs, outputs, **attrs):
        self.nodes.append(node(op, inputs, outputs, self.fresh(self.current + "/" + op), **attrs))

    def add_init(self, name, array):
        self.inits.append(tensor(name, array))

    def convert(self):
        order = sorted(self.layers, key=int)
        for lid in order:
            layer = self.layers[lid]
            if layer.get("type") == "Const":
                d = layer.find("data").attrib
                dtype = IR_TYPES[d["element_type"]]
                off, size = int(d["offset"]), int(d["size"])
                shape = [int(s) for s in d["shape"].split(",")] if d["shape"] else []
                value = np.frombuffer(self.blob[off:off + size], dtype=dtype).reshape(shape)
                if value.dtype != np.float32:
                    value = value.astype(np.int64)
                self.consts[lid] = value
                self.add_init(self.tname(lid, self.ports(layer, "output")[0].get("id")), value)
        for lid in self.topological(order):
            self.layer(self.layers[lid])
        graph = b"".join(f_bytes(1, n) for n in self.nodes) + f_bytes(2, "deepfilternet3")
        graph += b"".join(f_bytes(5, t) for t in self.inits)
        graph += b"".join(f_bytes(11, i) for i in self.inputs) + b"".join(f_bytes(12, o) for o in self.outputs)
        return model(graph)

    def topological(self, order):
        done, out = set(), []
        deps = {lid: {self.sources[(lid, p.get("id"))][0] for p in self.ports(self.layers[lid], "input")}
                for lid in order}

        def visit(lid):
            if lid in done:
                return
            done.add(lid)
            for d in sorted(deps[lid], key=int):
                visit(d)
            if self.layers[lid].get("type") != "Const":
                out.append(lid)

        for lid in order:
            visit(lid)
        return out

    def layer(self, layer):
        kind, lid = layer.get("type"), layer.get("id")
        self.current = layer.get("name")
        data = layer.find("data")
        a = {} if data is None else dict(data.attrib)
        ins = self.input_names(layer)
        outs = [self.tname(lid, p.get("id")) for p in self.ports(layer, "output")]

        def ints(key):
            return [int(v) for v in a[key].split(",")] if a.get(key, "").strip() else []

        simple = {"Add": "Add", "Subtract": "Sub", "Multiply": "Mul", "Divide": "Div", "ReLU": "Relu",
                  "Sigmoid": "Sigmoid", "Tanh": "Tanh", "ShapeOf": "Shape", "Broadcast": "Expand"}
        if kind == "Parameter":
            dims = [int(v) for v in a["shape"].split(",")]
            dims = ["T" if d == self.time_dim else d for d in dims]
            self.inputs.append(value_info(layer.get("name"), FLOAT, dims))
            self.add("Identity", [layer.get("name")], outs)
        elif kind == "Result":
            src_layer, src_port = self.sources[(lid, self.ports(layer, "input")[0].get("id"))]
            port = [p for p in self.ports(self.layers[src_layer], "output") if p.get("id") == src_port][0]
            name = (port.get("names") or layer.get("name").replace("/sink_port_0", "")).split(",")[0]
            self.add("Identity", ins, [name])
            self.outputs.append(value_info(name, FLOAT))
        elif kind in simple:
            if kind == "Broadcast" and a.get("mode", "numpy") != "numpy":
                raise ValueError("Broadcast mode " + a["mode"])
            self.add(simple[kind], ins, outs)
        elif kind == "Convert":
            self.add("Cast", ins, outs, to=FLOAT if a["destination_type"].startswith("f") else INT64)
        elif kind == "Reshape":
            self.add("Reshape", ins, outs, allowzero=0 if a["special_zero"] == "true" else 1)
        elif kind == "Concat":
            self.add("Concat", ins, outs, axis=int(a["axis"]))
        elif kind == "Transpose":
            self.add("Transpose", ins[:1], outs, perm=[int(v) for v in self.const_of(layer, 1).reshape(-1)])
        elif kind == "Gather":
            if int(a.get("batch_dims", "0")) != 0:
                raise ValueError("Gather batch_dims")
            self.add("Gather", ins[:2], outs, axis=int(self.const_of(layer, 2)))
        elif kind == "Slice":  # data, start, stop, step, axes
            self.add("Slice", [ins[0], ins[1], ins[2], ins[4], ins[3]], outs)
        elif kind in ("Squeeze", "Unsqueeze"):
            self.add(kind, ins, outs)
        elif kind == "Split":
            self.add("Split", ins[:1], outs, axis=int(self.const_of(layer, 1)))
        elif kind == "VariadicSplit":
            axis = int(self.const_of(layer, 1))
            lengths = self.const_of(layer, 2).reshape(-1).astype(np.int64)
            if (lengths < 0).any():  # the -1 part takes what the others leave
                total = self.input_dims(layer, 0)[axis]
                if total == self.time_dim:
                    raise ValueError("VariadicSplit of -1 along time")
                lengths[lengths < 0] = total - lengths[lengths >= 0].sum()
            name = self.fresh("split")
            self.add_init(name, lengths)
            self.add("Split", [ins[0], name], outs, axis=axis)
        elif kind == "Pad":
            if a.get("pad_mode", "constant") != "constant":
                raise ValueError("Pad mode " + a["pad_mode"])
            pads = self.fresh("pads")
            self.add("Concat", ins[1:3], [pads], axis=0)
            self.add("Pad", [ins[0], pads] + ins[3:4], outs, mode="constant")
        elif kind == "Convolution":
            self.add("Conv", ins, outs, strides=ints("strides"), dilations=ints("dilations"),
                     pads=ints("pads_begin") + ints("pads_end"))
        elif kind in ("GroupConvolution", "GroupConvolutionBackpropData"):
            if len(ins) != 2:
                raise ValueError(kind + " with an output shape")
            g, a1, a2, *k = self.input_dims(layer, 1)
            shape = self.fresh("wshape")
            self.add_init(shape, np.array([g * a1, a2] + k, dtype=np.int64))
            w = self.fresh("w")
            self.add("Reshape", [ins[1], shape], [w])
            common = dict(strides=ints("strides"), dilations=ints("dilations"),
                          pads=ints("pads_begin") + ints("pads_end"), group=g)
            if kind == "GroupConvolution":
                self.add("Conv", [ins[0], w], outs, **common)
            else:
                self.add("ConvTranspose", [ins[0], w], outs, output_padding=ints("output_padding"), **common)
        elif kind == "Einsum":
            self.add("Einsum", ins, outs, equation=a["equation"])
        elif kind == "MatMul":
            if a.get("transpose_a") == "true" or a.get("transpose_b") == "true":
                raise ValueError("MatMul with a transpose")
            self.add("MatMul", ins, outs)
        elif kind == "GRUSequence":
            self.gru(layer, a, ins, outs)
        else:
            raise ValueError("no ONNX form for " + kind)

    def gru(self, layer, a, ins, outs):
        """Batch-major GRUSequence -> time-major ONNX GRU (layout 0)."""
        if a.get("direction") != "forward" or float(a.get("clip", "0")) != 0.0:
            raise ValueError("GRU direction or clip")
        x, h0, _, w, r, b = ins
        hidden = int(a["hidden_size"])
        # [z, r, wh, rh] -> [z, r, wh, 0, 0, rh] (the recurrent z and r biases are folded into the first)
        cuts = {k: self.fresh("gru_cut") for k in ("zero", "three", "four", "axis")}
        for k, v in (("zero", 0), ("three", 3 * hidden), ("four", 4 * hidden), ("axis", 1)):
            self.add_init(cuts[k], np.array([v], dtype=np.int64))
        zeros = self.fresh("gru_zeros")
        self.add_init(zeros, np.zeros((1, 2 * hidden), dtype=np.float32))
        head, tail, bname = self.fresh("gru_bw"), self.fresh("gru_br"), self.fresh("gru_b")
        self.add("Slice", [b, cuts["zero"], cuts["three"], cuts["axis"]], [head])
        self.add("Slice", [b, cuts["three"], cuts["four"], cuts["axis"]], [tail])
        self.add("Concat", [head, zeros, tail], [bname], axis=1)
        xt, ht, y, yh = (self.fresh(s) for s in ("gru_x", "gru_h0", "gru_y", "gru_yh"))
        self.add("Transpose", [x], [xt], perm=[1, 0, 2])
        self.add("Transpose", [h0], [ht], perm=[1, 0, 2])
        self.add("GRU", [xt, w, r, bname, "", ht], [y, yh], hidden_size=hidden, linear_before_reset=1,
                 direction="forward", activations=["Sigmoid", "Tanh"])
        self.add("Transpose", [y], [outs[0]], perm=[2, 1, 0, 3])  # [T,1,B,H] -> [B,1,T,H]
        self.add("Transpose", [yh], [outs[1]], perm=[1, 0, 2])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1:]
    os.makedirs(dst, exist_ok=True)
    for name in ("enc", "erb_dec", "df_dec"):
        g = Graph(os.path.join(src, name + ".xml"), os.path.join(src, name + ".bin"), time_dim=3002)
        with open(os.path.join(dst, name + ".onnx"), "wb") as f:
            f.write(g.convert())


if __name__ == "__main__":
    main()
