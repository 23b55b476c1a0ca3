"""Writes the tiny image models of the AI tests into a folder.

Run with Debian's /usr/bin/python3 and its python3-onnx:
    /usr/bin/python3 make_test_models.py OUT_DIR

Every model takes pixel_values [n, 3, 224, 224] (float) and is deterministic
(fixed weights from a seeded generator), a few hundred KB at most. Their
embedding follows the picture: the class token is tanh(W x the 7x7 block
means of the three channels), so different scenes give different vectors.

  pooler.onnx        last_hidden_state [n,197,384] (token 0 = -cls), pooler_output [n,384] (= cls)
  image_embeds.onnx  last_hidden_state (token 0 = -cls), pooler_output (= -cls), image_embeds (= cls)
  tokens.onnx        last_hidden_state only (token 0 = cls)
  failing.onnx       loads, but every run fails (a reshape that cannot fit)
  constant.onnx      pooler_output of ones whatever the picture (for the math of the tests)
  wide.onnx          pooler_output [n,512]: an embedding of the wrong width
  wide_open.onnx     pooler_output [n,width] that turns out 512 wide when run

So each of the first three yields the same embedding exactly when the reader
picks image_embeds, then pooler_output, then token 0 of the first output.
Files are written under a temporary name and renamed, so concurrent test
processes never see half a model.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
DIM = 384


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def build(name, outputs, failing=False, constant=False, dim=DIM, open_width=False):
    rng = np.random.default_rng(20)
    w_cls = (rng.standard_normal((147, dim)) * 0.5).astype(np.float32)
    w_tok = (rng.standard_normal((3, dim)) * 0.5).astype(np.float32)
    width = "width" if open_width else dim
    inits = [
        const("w_cls", w_cls),
        const("w_tok", w_tok),
        const("shape_flat", np.array([0, 147], dtype=np.int64)),
        const("shape_tok", np.array([0, 3, 196], dtype=np.int64)),
        const("axes1", np.array([1], dtype=np.int64)),
        const("minus_one", np.array(-1.0, dtype=np.float32)),
        const("zero", np.array(0.0, dtype=np.float32)),
        const("one", np.array(1.0, dtype=np.float32)),
    ]
    nodes = []
    source = "pixel_values"
    if failing:
        # 150,528 x n never divides into rows of 150,529 for a real batch.
        inits.append(const("bad_shape", np.array([-1, 150529], dtype=np.int64)))
        nodes.append(helper.make_node("Reshape", ["pixel_values", "bad_shape"], ["bad"]))
        nodes.append(helper.make_node("Reshape", ["bad", "shape_like"], ["fixed"]))
        nodes.insert(0, helper.make_node("Shape", ["pixel_values"], ["shape_like"]))
        source = "fixed"
    nodes += [
        helper.make_node("AveragePool", [source], ["blocks"], kernel_shape=[32, 32], strides=[32, 32]),
        helper.make_node("Reshape", ["blocks", "shape_flat"], ["flat"]),
        helper.make_node("MatMul", ["flat", "w_cls"], ["cls_lin"]),
        helper.make_node("Tanh", ["cls_lin"], ["cls_raw"]),
        helper.make_node("AveragePool", [source], ["patches"], kernel_shape=[16, 16], strides=[16, 16]),
        helper.make_node("Reshape", ["patches", "shape_tok"], ["patch_rows"]),
        helper.make_node("Transpose", ["patch_rows"], ["patch_cols"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["patch_cols", "w_tok"], ["tokens"]),
    ]
    if constant:
        # Ones of the class token's shape: the picture no longer matters.
        nodes += [
            helper.make_node("Mul", ["cls_raw", "zero"], ["cls_zero"]),
            helper.make_node("Add", ["cls_zero", "one"], ["cls"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["cls_raw"], ["cls"]))
    nodes += [
        helper.make_node("Mul", ["cls", "minus_one"], ["neg_cls"]),
        helper.make_node("Unsqueeze", ["cls", "axes1"], ["cls_token"]),
        helper.make_node("Unsqueeze", ["neg_cls", "axes1"], ["neg_cls_token"]),
    ]
    graph_outputs = []
    for out_name, kind in outputs:
        if kind == "tokens_cls":
            nodes.append(helper.make_node("Concat", ["cls_token", "tokens"], [out_name], axis=1))
            shape = ["batch", 197, width]
        elif kind == "tokens_neg":
            nodes.append(helper.make_node("Concat", ["neg_cls_token", "tokens"], [out_name], axis=1))
            shape = ["batch", 197, width]
        elif kind == "cls":
            nodes.append(helper.make_node("Identity", ["cls"], [out_name]))
            shape = ["batch", width]
        elif kind == "neg":
            nodes.append(helper.make_node("Identity", ["neg_cls"], [out_name]))
            shape = ["batch", width]
        else:
            raise ValueError(kind)
        graph_outputs.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, shape))
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 3, 224, 224])],
        graph_outputs,
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="qen-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


MODELS = {
    "pooler.onnx": dict(outputs=[("last_hidden_state", "tokens_neg"), ("pooler_output", "cls")]),
    "image_embeds.onnx": dict(
        outputs=[("last_hidden_state", "tokens_neg"), ("pooler_output", "neg"), ("image_embeds", "cls")]
    ),
    "tokens.onnx": dict(outputs=[("last_hidden_state", "tokens_cls")]),
    "failing.onnx": dict(outputs=[("pooler_output", "cls")], failing=True),
    "constant.onnx": dict(outputs=[("pooler_output", "cls")], constant=True),
    "wide.onnx": dict(outputs=[("pooler_output", "cls")], dim=512),
    "wide_open.onnx": dict(outputs=[("pooler_output", "cls")], dim=512, open_width=True),
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for file_name, spec in MODELS.items():
        target = os.path.join(out_dir, file_name)
        if os.path.exists(target):
            continue
        temp = "%s.%d.tmp" % (target, os.getpid())
        onnx.save(build(file_name.split(".")[0], **spec), temp)
        os.replace(temp, target)


if __name__ == "__main__":
    main()
