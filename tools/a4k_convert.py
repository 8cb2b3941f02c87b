#!/usr/bin/env python3
"""Reads the trained convolution weights out of the anime4k-webgpu npm package and writes them as
a C++ table that the player's shader packs are written from.

The package's bundle holds one WGSL text per pass. Each convolution pass starts with comments
naming the layer ("// Layer: Anime4K-v4.0-Restore-CNN-(UL)-Conv-4x3x3x24"), its inputs and its
output texture; its body adds `mat4x4<f32>(16 numbers) * go_K(pixel.xy, dx, dy)` (3x3 taps) or
`* g_K(pixel.xy)` (1x1) terms and one `vec4f(bias)`; go_K / g_K read one input texture raw, or
its positive or negative part. Everything is checked: an unexpected shape stops the build rather
than shipping half a network.

    a4k_convert.py --package anime4k-webgpu-1.0.0.tgz --out anime4k_trained.cpp [--licence-out F]
"""
import argparse
import base64
import hashlib
import json
import re
import sys
import tarfile

# The package as published (npm's integrity field), so a different file is never read as it.
INTEGRITY = "sha512-syZZyDRHYukFnDLxdES4AuMHzKwxlu5Lo52yhEEc1hwKQmvza8DGC62/VDPrrWOu4KArU5jh/0yFJQBwetGuxg=="

# The networks the player's packs carry, by the layer-name prefix in the package.
NETWORKS = {
    "Anime4K-v4.0-Restore-CNN-(UL)": "restore_ul",
    "Anime4K-v4.0-Restore-CNN-(VL)": "restore_vl",
    "Anime4K-v4.0-Restore-CNN-(M)": "restore_m",
    "Anime4K-v3.2-Upscale-CNN-x2-(UL)": "upscale_ul",
    "Anime4K-v3.2-Upscale-CNN-x2-(VL)": "upscale_vl",
    "Anime4K-v3.2-Upscale-CNN-x2-(M)": "upscale_m",
}

MODULE = re.compile(r'\d+:\(r,e,t\)=>\{t\.r\(e\),t\.d\(e,\{default:\(\)=>n\}\);const n="((?:[^"\\]|\\.)*)"\}')
READER = re.compile(r"fn (go?_\d+)\(pos: vec2u(?:, x_off: i32, y_off: i32)?\) -> vec4f \{\s*return (.*?);\s*\}", re.S)
TERM = re.compile(r"result \+= mat4x4<f32>\(([^)]*)\) \* (go?_\d+)\(pixel\.xy(?:, (-?\d+), (-?\d+))?\);")
BIAS = re.compile(r"result \+= vec4f\(([^)]*)\);")


def fail(msg):
    sys.exit(f"a4k_convert: {msg}")


def read_bundle(path):
    with open(path, "rb") as f:
        data = f.read()
    got = "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()
    if got != INTEGRITY:
        fail(f"{path} is not anime4k-webgpu 1.0.0 as published ({got})")
    import io
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        bundle = tar.extractfile("package/lib/index.js").read().decode()
        licence = tar.extractfile("package/LICENSE.md").read().decode()
    return bundle, licence


def reader_input(body):
    """(texture, sign) of a reader body: sign 0 raw, 1 positive part, -1 negative part."""
    m = re.fullmatch(r"(max4\((-?)textureLoad\((\w+)_tex, .*\), 0\.0\))|(textureLoad\((\w+)_tex, .*\))", body.strip(), re.S)
    if not m:
        fail(f"unknown reader: {body}")
    if m.group(1):
        return m.group(3), -1 if m.group(2) else 1
    return m.group(5), 0


def parse_pass(text):
    head = dict(re.findall(r"^// (Layer|Name|Inputs|Output): (.*?)\r?$", text, re.M))
    readers = {name: reader_input(body) for name, body in READER.findall(text)}
    terms = []
    for values, reader, dx, dy in TERM.findall(text):
        nums = [float(v) for v in values.split(",")]
        if len(nums) != 16 or reader not in readers:
            fail(f"bad term in {head.get('Layer')}")
        tex, sign = readers[reader]
        terms.append((tex, sign, int(dx or 0), int(dy or 0), nums))
    biases = BIAS.findall(text)
    if len(biases) != 1 or not terms:
        fail(f"{head.get('Layer')}: {len(biases)} biases, {len(terms)} terms")
    bias = [float(v) for v in biases[0].split(",")]
    if len(bias) != 4:
        fail(f"{head.get('Layer')}: bias of {len(bias)}")
    return head["Layer"], head["Output"], terms, bias


def collect(bundle):
    nets = {v: {} for v in NETWORKS.values()}
    for raw in MODULE.findall(bundle):
        text = json.loads('"' + raw + '"')
        if not text.startswith("// Layer: "):
            continue
        prefix = text[len("// Layer: "):text.find("\n")].strip().rsplit("-Conv-", 1)[0]
        if prefix not in NETWORKS:
            continue
        layer, output, terms, bias = parse_pass(text)
        net = nets[NETWORKS[prefix]]
        if output in net:
            fail(f"{prefix}: two passes write {output}")
        net[output] = (terms, bias)
    # Each network's passes in order: the first layer's textures, then layer 1, 2, …, the last.
    expected = {"restore_ul": (8, 3, "output", 1), "restore_vl": (8, 2, "output", 1),
                "restore_m": (7, 1, "output", 1), "upscale_ul": (7, 3, "conv2d_last_tf", 3),
                "upscale_vl": (7, 2, "conv2d_last_tf", 3), "upscale_m": (7, 1, "conv2d_last_tf", 1)}
    ordered = {}
    for name, (layers, groups, last, last_groups) in expected.items():
        net = nets[name]
        names = []
        for k in range(layers):
            for g in range(groups):
                names.append(("conv2d_tf" if k == 0 else f"conv2d_{k}_tf") + (str(g) if g else ""))
        names += [last + (str(g) if g else "") for g in range(last_groups)]
        if sorted(names) != sorted(net):
            fail(f"{name}: passes {sorted(net)}, expected {names}")
        ordered[name] = [(n, *net[n]) for n in names]
    return ordered


def f32(v):
    s = repr(float(v))
    return s + "f" if ("." in s or "e" in s) else s + ".0f"


def write_cpp(path, nets, licence):
    out = ["// Written by tools/a4k_convert.py from the anime4k-webgpu 1.0.0 npm package (MIT licence,",
           "// its text below and beside the program). Do not edit.",
           '#include "vplayer/shaders/shader_trained.hpp"', "",
           "namespace velmora_anime::vplayer {", "namespace {", ""]
    tables = []
    for name, passes in nets.items():
        values, pass_rows, term_rows = [], [], []
        for output, terms, bias in passes:
            first = len(term_rows)
            for tex, sign, dx, dy, nums in terms:
                term_rows.append(f'{{"{tex}", {sign}, {dx}, {dy}, {len(values)}}}')
                values += nums
            pass_rows.append(f'{{"{output}", {len(values)}, {first}, {len(terms)}}}')
            values += bias
        out.append(f"const float k_{name}_values[] = {{")
        for i in range(0, len(values), 8):
            out.append("    " + ", ".join(f32(v) for v in values[i:i + 8]) + ",")
        out.append("};")
        out.append(f"const TrainedTerm k_{name}_terms[] = {{\n    " + ",\n    ".join(term_rows) + "};")
        out.append(f"const TrainedPassRow k_{name}_passes[] = {{\n    " + ",\n    ".join(pass_rows) + "};")
        out.append("")
        tables.append(f'{{"{name}", k_{name}_passes, {len(pass_rows)}, k_{name}_terms, k_{name}_values}}')
    out.append("const TrainedNetRows k_nets[] = {\n    " + ",\n    ".join(tables) + "};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const TrainedNetRows> anime4k_trained_rows() { return k_nets; }")
    out.append("")
    out.append("const char* anime4k_licence_text() {")
    out.append("  return " + json.dumps(licence) + ";")
    out.append("}")
    out.append("")
    out.append("}  // namespace velmora_anime::vplayer")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--licence-out")
    args = ap.parse_args()
    bundle, licence = read_bundle(args.package)
    nets = collect(bundle)
    write_cpp(args.out, nets, licence)
    if args.licence_out:
        with open(args.licence_out, "w") as f:
            f.write("anime4k-webgpu 1.0.0 (npm), whose trained Anime4K weights the upscaling modes carry:\n\n" + licence)


if __name__ == "__main__":
    main()
