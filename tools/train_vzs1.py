#!/usr/bin/python3
"""Trains the player's restoration network and writes it as a "VZS1" weights blob.

The network (48 channels, 8 middle layers) works on the picture folded to half size: head 3x3
12 -> 48 with PReLU, eight 3x3 48 -> 48 layers with PReLU whose last adds the head's output, tail
3x3 48 -> 12, unfolded and added to the input, clamped. It learns to undo what the restoring modes
expect of a source: a 2x bicubic downscale brought back by bicubic, a mild blur, JPEG compression.

CPU only, three threads, seeded: the same command on the same thread count writes the same blob.
The carried blob (about 17 minutes on the shared eight-core machine, 0.2 s a step):

    tools/train_vzs1.py --out src/vplayer/shaders/vzs1_weights.bin --pictures 240 --linear-init 160 --steps 3600

It starts from the least-squares linear restoration (+0.96 dB PSNR over bicubic down and up on 16
validation pictures, seeds 500-515) with the deep path alive beside it, and reaches +4.57 dB
(validation PSNR 34.05 dB against bicubic's 29.48 dB).
"""
import argparse
import math
import os
import random
import struct
import sys
import time

import numpy as np

# Idle OpenMP threads sleep rather than spin: on a shared, loaded machine spinning threads make a
# training step several times slower.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upscale_data  # noqa: E402

C, L = 48, 8


class Vzs1(nn.Module):
    def __init__(self, c=C):
        super().__init__()
        self.head = nn.Conv2d(12, c, 3, padding=1)
        self.head_act = nn.PReLU(c, 0.25)
        self.mid = nn.ModuleList([nn.Conv2d(c, c, 3, padding=1) for _ in range(L)])
        self.mid_act = nn.ModuleList([nn.PReLU(c, 0.25) for _ in range(L)])
        self.tail = nn.Conv2d(c, 12, 3, padding=1)
        # Starts near the identity (the input passes through), but not at it: a zero tail would
        # hold every other layer's gradient at zero.
        nn.init.normal_(self.tail.weight, std=1e-3)
        nn.init.zeros_(self.tail.bias)

    def set_linear(self, k, bias, g):
        """The linear restoration x + unfold(K * fold(x)) for a 3x3 12 -> 12 kernel K on the folded
        picture, with the deep path alive beside it: the head copies the twelve folded channels
        with slope 1 into its first channels, the other head channels and the middle layers start
        as usual (He), the last middle layer writes nothing into the copied channels, and the tail
        reads them through K and the rest through tiny weights. A deep path that starts near zero
        everywhere passes back no gradient through eight layers and never learns."""
        with torch.no_grad():
            for p in self.parameters():
                p.zero_()
            c = self.head.out_channels
            self.head.weight.normal_(std=math.sqrt(2.0 / (12 * 9)), generator=g)
            self.head.weight[:12] = 0.0
            for i in range(12):
                self.head.weight[i, i, 1, 1] = 1.0
            self.head_act.weight[:] = 0.25
            self.head_act.weight[:12] = 1.0
            for k_ in range(L):
                self.mid[k_].weight.normal_(std=math.sqrt(2.0 / (c * 9)), generator=g)
                self.mid_act[k_].weight[:] = 0.25
            self.mid[L - 1].weight[:12] = 0.0
            self.tail.weight.normal_(std=1e-4, generator=g)
            self.tail.weight[:, :12] = k
            self.tail.bias[:] = bias

    def widened(self, noise):
        """The same function with C channels: the trained ones first, the new ones with zero input
        weights and biases (so they output zero) and tiny random output weights, free to learn."""
        wide = Vzs1(C)
        c = self.head.out_channels
        with torch.no_grad():
            for p in wide.parameters():
                p.zero_()
            wide.head.weight[:c] = self.head.weight
            wide.head.bias[:c] = self.head.bias
            wide.head_act.weight[:] = 0.25
            wide.head_act.weight[:c] = self.head_act.weight
            for k in range(L):
                wide.mid[k].weight.normal_(std=noise)
                wide.mid[k].weight[:c, :c] = self.mid[k].weight
                wide.mid[k].weight[c:, :] = 0.0
                wide.mid[k].bias[:c] = self.mid[k].bias
                wide.mid_act[k].weight[:] = 0.25
                wide.mid_act[k].weight[:c] = self.mid_act[k].weight
            wide.tail.weight[:, :c] = self.tail.weight
            wide.tail.weight[:, c:].normal_(std=noise)
            wide.tail.bias[:] = self.tail.bias
        return wide

    def forward(self, x):
        h = self.head_act(self.head(F.pixel_unshuffle(x, 2)))
        y = h
        for k in range(L):
            y = self.mid_act[k](self.mid[k](y))
        y = y + h
        return torch.clamp(x + F.pixel_shuffle(self.tail(y), 2), 0.0, 1.0)

    def forward_train(self, x):
        # No clamp while learning: it would stop the gradient at the range's ends.
        h = self.head_act(self.head(F.pixel_unshuffle(x, 2)))
        y = h
        for k in range(L):
            y = self.mid_act[k](self.mid[k](y))
        return x + F.pixel_shuffle(self.tail(y + h), 2)


def blob_of(net):
    vals = []
    vals += net.head.weight.detach().flatten().tolist() + net.head.bias.detach().tolist()
    vals += net.head_act.weight.detach().tolist()
    for k in range(L):
        vals += net.mid[k].weight.detach().flatten().tolist() + net.mid[k].bias.detach().tolist()
        vals += net.mid_act[k].weight.detach().tolist()
    vals += net.tail.weight.detach().flatten().tolist() + net.tail.bias.detach().tolist()
    halves = np.array(vals, dtype=np.float32).astype(np.float16)
    assert halves.size == 218 * C + L * (9 * C * C + 2 * C) + 12
    assert np.all(np.isfinite(halves))
    return b"VZS1" + struct.pack("<HH", C, L) + halves.astype("<f2").tobytes()


def load_blob(net, blob):
    assert blob[:4] == b"VZS1" and struct.unpack("<HH", blob[4:8]) == (C, L)
    vals = torch.from_numpy(np.frombuffer(blob[8:], dtype="<f2").astype(np.float32))
    at = 0
    params = [net.head.weight, net.head.bias, net.head_act.weight]
    for k in range(L):
        params += [net.mid[k].weight, net.mid[k].bias, net.mid_act[k].weight]
    params += [net.tail.weight, net.tail.bias]
    with torch.no_grad():
        for p in params:
            p.copy_(vals[at:at + p.numel()].reshape(p.shape))
            at += p.numel()
    assert at == vals.numel()


def psnr(a, b):
    mse = float(torch.mean((a - b) ** 2))
    return 10 * math.log10(1.0 / max(mse, 1e-12))


def to_tensor(rgb):
    return torch.from_numpy(np.ascontiguousarray(rgb)).permute(2, 0, 1).float() / 255.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=600.0, help="time limit (a stop by time is not reproducible)")
    ap.add_argument("--steps", type=int, default=6000, help="length of the learning-rate schedule")
    ap.add_argument("--stop-after", type=int, help="steps to take (default: the schedule's length)")
    ap.add_argument("--pictures", type=int, default=320)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--init", help="a blob to go on from (a second stage), else a fresh network")
    ap.add_argument("--lr", type=float, default=2e-4)
    ap.add_argument("--channels", type=int, default=C,
                    help="train this many channels, then widen to 48 for --wide-steps more steps")
    ap.add_argument("--wide-steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--crop", type=int, default=48, help="training crop side in pixels (doubled late)")
    ap.add_argument("--threads", type=int, default=3, help="CPU threads (the result depends on it)")
    ap.add_argument("--linear-init", type=int, default=0, metavar="PAIRS",
                    help="start from the least-squares linear restoration over this many training pairs")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.use_deterministic_algorithms(True)

    t0 = time.time()
    rng = random.Random(args.seed)
    # Training pictures use seeds from 1000 on; the benchmark's held-out set uses seeds below 100.
    pairs = []
    for i in range(args.pictures):
        clean = upscale_data.picture(1000 + i)
        for _ in range(2):
            pairs.append((to_tensor(clean), to_tensor(upscale_data.degrade(clean, rng))))
    val = []
    for i in range(16):
        clean = upscale_data.picture(500 + i)
        val.append((to_tensor(clean), to_tensor(upscale_data.bicubic_down_up(clean)[1])))
    print(f"made {len(pairs)} training pairs in {time.time() - t0:.0f} s", flush=True)

    net = Vzs1(args.channels)
    if args.init:
        load_blob(net, open(args.init, "rb").read())
    net = net.to(memory_format=torch.channels_last)  # oneDNN's fast layout on CPU

    def batch_of(g, batch, crop):
        xs, ys = [], []
        for _ in range(batch):
            k = int(torch.randint(len(pairs), (1,), generator=g))
            clean, bad = pairs[k]
            y0 = 2 * int(torch.randint((clean.shape[1] - crop) // 2, (1,), generator=g))
            x0 = 2 * int(torch.randint((clean.shape[2] - crop) // 2, (1,), generator=g))
            c = clean[:, y0:y0 + crop, x0:x0 + crop]
            b = bad[:, y0:y0 + crop, x0:x0 + crop]
            t = int(torch.randint(8, (1,), generator=g))
            if t & 1:
                c, b = c.flip(2), b.flip(2)
            if t & 2:
                c, b = c.flip(1), b.flip(1)
            if t & 4:
                c, b = c.transpose(1, 2), b.transpose(1, 2)
            ys.append(c)
            xs.append(b)
        return (torch.stack(xs).to(memory_format=torch.channels_last),
                torch.stack(ys).to(memory_format=torch.channels_last))

    def least_squares_kernel(count, seed):
        """The 3x3 12 -> 12 kernel on folded pictures (and bias) that best maps degraded to clean,
        by the normal equations over a sample of the training pairs' pixels."""
        g = torch.Generator().manual_seed(seed)
        xtx = torch.zeros(109, 109, dtype=torch.float64)
        xty = torch.zeros(109, 12, dtype=torch.float64)
        for k in torch.randperm(len(pairs), generator=g)[:count].tolist():
            clean, bad = pairs[k]
            fb = F.pixel_unshuffle(bad[None], 2)
            target = F.pixel_unshuffle((clean - bad)[None], 2)[0].reshape(12, -1).T.double()
            cols = F.unfold(fb, 3, padding=1)[0].T.double()  # (pixels, 12 * 9), channel-major
            keep = torch.rand(cols.shape[0], generator=g) < 0.35
            cols, target = cols[keep], target[keep]
            cols = torch.cat([cols, torch.ones(cols.shape[0], 1, dtype=torch.float64)], 1)
            xtx += cols.T @ cols
            xty += cols.T @ target
        sol = torch.linalg.solve(xtx + 1e-6 * torch.eye(109, dtype=torch.float64), xty)
        return sol[:108].T.reshape(12, 12, 3, 3).float(), sol[108].float()

    def gain_on_val(net):
        with torch.no_grad():
            return sum(psnr(net(b[None])[0], c) - psnr(b, c) for c, b in val) / len(val)

    def train(net, steps, stop_after, lr0, seed, label):
        """Adam on L1 with a warm-up and a cosine schedule; small crops first (many cheap steps while the network
        finds its way), larger ones for the last third (more context at the same cost per step).
        Keeps the weights of the best validation gain seen."""
        opt = torch.optim.Adam(net.parameters(), lr=lr0)
        g = torch.Generator().manual_seed(seed)
        start = time.time()
        best = (gain_on_val(net), {k: v.clone() for k, v in net.state_dict().items()})
        step = 0
        while step < (stop_after or steps) and time.time() - start < args.minutes * 60:
            # A short warm-up: Adam's first steps move every weight by about the rate at once,
            # which would throw the network far from its linear start.
            lr = lr0 * 0.5 * (1 + math.cos(math.pi * step / steps)) * min(1.0, (step + 1) / 300)
            for pg in opt.param_groups:
                pg["lr"] = lr
            late = step >= steps * 2 // 3
            x, y = batch_of(g, max(1, args.batch // 4) if late else args.batch, 2 * args.crop if late else args.crop)
            loss = F.l1_loss(net.forward_train(x), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            step += 1
            if step % 400 == 0 or step == (stop_after or steps):
                gain = gain_on_val(net)
                if gain > best[0]:
                    best = (gain, {k: v.clone() for k, v in net.state_dict().items()})
                print(f"{label} step {step} loss {float(loss):.5f} lr {lr:.2e} validation gain over bicubic "
                      f"{gain:+.2f} dB ({time.time() - start:.0f} s)", flush=True)
        net.load_state_dict(best[1])
        print(f"{label}: {step} steps in {(time.time() - start) / 60:.1f} min, kept {best[0]:+.2f} dB", flush=True)

    if args.linear_init:
        kernel, kbias = least_squares_kernel(args.linear_init, args.seed)
        net.set_linear(kernel, kbias, torch.Generator().manual_seed(args.seed))
        gain = gain_on_val(net)
        print(f"least-squares linear start: validation gain over bicubic {gain:+.2f} dB "
              f"({time.time() - t0:.0f} s)", flush=True)
    if args.steps:
        train(net, args.steps, args.stop_after, args.lr, args.seed, f"{args.channels} channels")
    if net.head.out_channels != C:
        net = net.widened(1e-3).to(memory_format=torch.channels_last)
        if args.wide_steps:
            train(net, args.wide_steps, None, args.lr / 4, args.seed + 1, f"{C} channels")
    with torch.no_grad():
        base = sum(psnr(b, c) for c, b in val) / len(val)
        ours = sum(psnr(net(b[None])[0], c) for c, b in val) / len(val)
    print(f"done in {(time.time() - t0) / 60:.1f} min; validation PSNR bicubic {base:.2f} dB, "
          f"network {ours:.2f} dB ({ours - base:+.2f} dB)", flush=True)
    with open(args.out, "wb") as f:
        f.write(blob_of(net))


if __name__ == "__main__":
    main()
