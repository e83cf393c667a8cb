"""The table of medians, veltrane's ratios, the SVG chart and the markdown document."""

import dataclasses
import html

import systems


@dataclasses.dataclass
class Context:
    command: str
    machine: str
    repeat: int
    quick: bool
    cores: str
    practice: dict
    systems: list
    limits: dict
    proxy_cores: int
    notes: list
    shim: dict
    suites: list
    minutes: float
    params: dict


# id, scenario, what, unit, better ("hi" or "lo"), target on the ratio to the best peer
METRICS = [
    ("S1.1.gbps", "S1", "plain relay, 1 stream", "Gbit/s", "hi", 1.0),
    ("S1.1.cpu", "S1", "plain relay, 1 stream", "CPU-s/GB", "lo", 1.0),
    ("S1.8.gbps", "S1", "plain relay, 8 streams", "Gbit/s", "hi", 1.0),
    ("S1.8.cpu", "S1", "plain relay, 8 streams", "CPU-s/GB", "lo", 1.0),
    ("S2.1.gbps", "S2", "TLS bridge, 1 stream", "Gbit/s", "hi", 1.3),
    ("S2.1.cpu", "S2", "TLS bridge, 1 stream (both proxies)", "CPU-s/GB", "lo", 0.8),
    ("S2.8.gbps", "S2", "TLS bridge, 8 streams", "Gbit/s", "hi", 1.3),
    ("S2.8.cpu", "S2", "TLS bridge, 8 streams (both proxies)", "CPU-s/GB", "lo", 0.8),
    ("S3.rps", "S3", "keep-alive https", "req/s", "hi", 1.2),
    ("S3.p50", "S3", "keep-alive https p50", "ms", "lo", None),
    ("S3.p99", "S3", "keep-alive https p99", "ms", "lo", None),
    ("S3.cpu", "S3", "keep-alive https", "CPU-µs/req", "lo", 0.8),
    ("S4.ec.full.cps", "S4", "full handshakes ECDSA P-256", "conn/s", "hi", 1.2),
    ("S4.ec.full.cpu", "S4", "full handshakes ECDSA P-256", "CPU-µs/conn", "lo", 0.8),
    ("S4.rsa.full.cps", "S4", "full handshakes RSA-2048", "conn/s", "hi", 1.2),
    ("S4.rsa.full.cpu", "S4", "full handshakes RSA-2048", "CPU-µs/conn", "lo", 0.8),
    ("S4.ec.full.p99", "S4", "full handshakes ECDSA P-256, request p99", "ms", "lo", None),
    ("S4.rsa.full.p99", "S4", "full handshakes RSA-2048, request p99", "ms", "lo", None),
    ("S4.res.cps", "S4", "new connections, resumption allowed (ECDSA)", "conn/s", "hi", None),
    ("S4.res.cpu", "S4", "new connections, resumption allowed (ECDSA)", "CPU-µs/conn", "lo", None),
    ("S5.tls.pss", "S5", "idle TLS connection", "KiB PSS", "lo", 0.8),
    ("S5.tls.rss", "S5", "idle TLS connection", "KiB RSS", "lo", 0.8),
    ("S5.plain.pss", "S5", "idle plain connection", "KiB PSS", "lo", 1.0),
    ("S5.plain.rss", "S5", "idle plain connection", "KiB RSS", "lo", 1.0),
    ("S6.plain.p50", "S6", "64-byte round trip plain, p50 added", "µs", "lo", 1.0),
    ("S6.plain.p99", "S6", "64-byte round trip plain, p99 added", "µs", "lo", 1.0),
    ("S6.tls.p50", "S6", "64-byte round trip TLS, p50 added", "µs", "lo", 1.0),
    ("S6.tls.p99", "S6", "64-byte round trip TLS, p99 added", "µs", "lo", 1.0),
]


def fmt(v):
    if v is None:
        return "—"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def limit_of(mid, med, ctx):
    """The figure of the hardware or of the direct path that bounds a metric, and its name."""
    direct = med.get(mid, {}).get("direct")
    lim = ctx.limits
    if mid.startswith(("S1.", "S2.")) and mid.endswith(".gbps"):
        d = med.get(mid.replace("S2.", "S1."), {}).get("direct")
        return d, "direct iperf3"
    if mid == "S2.1.cpu" or mid == "S2.8.cpu":
        if "aes" in lim:
            # Each byte is encrypted once and decrypted once across the two proxies.
            return 2 * 8 / lim["aes"], "AES-128-GCM seal+open of 1 GB"
    if mid == "S3.rps":
        return direct, "direct http to the backend"
    if mid == "S4.ec.full.cps" and "ec_sign" in lim:
        return lim["ec_sign"] * ctx.proxy_cores, f"P-256 signatures/s on {ctx.proxy_cores} cores"
    if mid == "S4.rsa.full.cps" and "rsa_sign" in lim:
        return lim["rsa_sign"] * ctx.proxy_cores, f"RSA-2048 signatures/s on {ctx.proxy_cores} cores"
    if mid == "S4.ec.full.cpu" and "ec_sign" in lim:
        return 1e6 / lim["ec_sign"], "one P-256 signature"
    if mid == "S4.rsa.full.cpu" and "rsa_sign" in lim:
        return 1e6 / lim["rsa_sign"], "one RSA-2048 signature"
    if mid.startswith("S6.") and ".direct." not in mid:
        d = med.get("S6.direct." + mid.rsplit(".", 1)[1], {}).get("direct")
        return d, "direct round trip (not added)"
    return None, ""


def rows(med, ctx):
    others = [s for s in ctx.systems if s != "veltrane"]
    # Variants of veltrane itself (baseline, observed, no sandbox) are shown beside the peers but
    # are never the best peer.
    peers = [s for s in others if not s.startswith("veltrane")]
    out = []
    for mid, scen, what, unit, better, target in METRICS:
        by = med.get(mid)
        if not by:
            continue
        v = by.get("veltrane")
        vals = {p: by[p] for p in others if p in by}
        rivals = {p: by[p] for p in peers if p in by}
        best_name, best = None, None
        if rivals:
            pick = max if better == "hi" else min
            best_name = pick(rivals, key=rivals.get)
            best = rivals[best_name]
        ratio = v / best if v is not None and best is not None and best > 0 else None
        met = None
        if ratio is not None and target is not None:
            met = ratio >= target if better == "hi" else ratio <= target
        elif v is not None and best is not None and target is not None and better == "lo":
            met = v <= best  # an added latency at or below zero for the best peer: no ratio
        lim, lim_name = limit_of(mid, med, ctx)
        lratio = v / lim if v is not None and lim not in (None, 0) and scen != "S6" else None
        out.append(dict(mid=mid, scen=scen, what=what, unit=unit, better=better, target=target, v=v, vals=vals,
                        best_name=best_name, best=best, ratio=ratio, met=met, lim=lim, lim_name=lim_name,
                        lratio=lratio))
    return out


def table(med, ctx):
    peers = [s for s in ctx.systems if s != "veltrane"]
    head = ["Scenario", "Figure", "Unit", "veltrane"] + peers + ["Best peer", "Ratio to best", "Target", "Met",
                                                                "Limit", "Ratio to limit"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows(med, ctx):
        tgt = "—" if r["target"] is None else ("≥ " if r["better"] == "hi" else "≤ ") + f"{r['target']:.1f}×"
        met = "—" if r["met"] is None else ("yes" if r["met"] else "**no**")
        cells = [r["scen"], r["what"], r["unit"], fmt(r["v"])] + [fmt(r["vals"].get(p)) for p in peers] + [
            r["best_name"] or "—", "—" if r["ratio"] is None else f"{r['ratio']:.2f}×", tgt, met,
            "—" if r["lim"] is None else f"{fmt(r['lim'])} ({r['lim_name']})",
            "—" if r["lratio"] is None else f"{r['lratio']:.2f}×"]
        lines.append("| " + " | ".join(cells) + " |")
    direct = []
    for mid, name in (("S1.1.gbps", "iperf3 1 stream Gbit/s"), ("S1.8.gbps", "iperf3 8 streams Gbit/s"),
                      ("S3.rps", "http req/s to the backend"), ("S6.direct.p50", "round trip p50 µs"),
                      ("S6.direct.p99", "round trip p99 µs")):
        v = med.get(mid, {}).get("direct")
        if v is not None:
            direct.append(f"{name} {fmt(v)}")
    lim = ctx.limits
    hw = []
    if "aes" in lim:
        hw.append(f"AES-128-GCM {lim['aes']:.1f} Gbit/s per core (16 KiB blocks)")
    if "ec_sign" in lim:
        hw.append(f"P-256 {lim['ec_sign']:,.0f} signatures/s per core")
    if "rsa_sign" in lim:
        hw.append(f"RSA-2048 {lim['rsa_sign']:,.0f} signatures/s per core")
    lines.append("")
    lines.append("Limits: " + "; ".join(hw) + ". Direct paths (no proxy): " + "; ".join(direct) + ".")
    return "\n".join(lines)


def advantage(r):
    """veltrane relative to the best peer, > 1 meaning ahead, or None."""
    if r["ratio"] is None:
        return None
    if r["better"] == "hi":
        return r["ratio"]
    if r["v"] is None or r["v"] <= 0:
        return None
    return r["best"] / r["v"] if r["best"] > 0 else None


def svg(med, ctx):
    rs = [r for r in rows(med, ctx) if advantage(r) is not None]
    width, left, row_h, top = 860, 330, 22, 40
    height = top + row_h * len(rs) + 40
    top_val = max([2.0] + [min(advantage(r), 4.0) for r in rs])
    scale = (width - left - 60) / top_val
    x = lambda v: left + v * scale
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'font-family="sans-serif" font-size="12">',
             f'<rect width="{width}" height="{height}" fill="white"/>',
             f'<text x="10" y="20" font-size="14" font-weight="bold">veltrane relative to the best peer '
             f'(&gt; 1 = ahead; higher is better for every bar)</text>']
    for i, r in enumerate(rs):
        y = top + i * row_h
        a = advantage(r)
        need = None
        if r["target"] is not None:
            need = r["target"] if r["better"] == "hi" else 1 / r["target"]
        ok = need is None or a >= need - 1e-9
        color = "#2e7d32" if ok else "#e65100"
        label = html.escape(f"{r['scen']} {r['what']} ({r['unit']})")
        parts.append(f'<text x="{left - 6}" y="{y + 15}" text-anchor="end">{label}</text>')
        parts.append(f'<rect x="{left}" y="{y + 4}" width="{max(1, min(a, 4.0) * scale):.1f}" height="{row_h - 8}" '
                     f'fill="{color}"/>')
        parts.append(f'<text x="{x(min(a, 4.0)) + 4:.1f}" y="{y + 15}">{a:.2f}×</text>')
        if need is not None:
            parts.append(f'<line x1="{x(need):.1f}" x2="{x(need):.1f}" y1="{y + 2}" y2="{y + row_h - 2}" '
                         f'stroke="black" stroke-width="2"/>')
    y0, y1 = top - 4, top + row_h * len(rs)
    parts.append(f'<line x1="{x(1):.1f}" x2="{x(1):.1f}" y1="{y0}" y2="{y1}" stroke="#555" stroke-dasharray="4 3"/>')
    parts.append(f'<text x="{left}" y="{y1 + 25}">Bars: green meets the target, orange misses it; black tick: the '
                 f'target; dashed line: even with the best peer.</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def targets(med, ctx):
    """One line per target: the figure, the target, the measured ratio, met or by how much missed."""
    lines = []
    for r in rows(med, ctx):
        if r["target"] is None:
            continue
        op = "≥" if r["better"] == "hi" else "≤"
        head = f"- {r['scen']} {r['what']} ({r['unit']}): target {op} {r['target']:.1f}× the best peer"
        if r["v"] is None or r["best"] is None:
            lines.append(head + ": not measured.")
            continue
        peer = f"{r['best_name']} {fmt(r['best'])}"
        if r["ratio"] is None:
            verdict = "met" if r["met"] else "missed"
            lines.append(f"{head}: veltrane {fmt(r['v'])} against {peer}, {verdict}.")
            continue
        if r["met"]:
            verdict = "met"
        elif r["better"] == "hi":
            verdict = f"missed: veltrane would need {(r['target'] / r['ratio'] - 1) * 100:.0f} % more"
        else:
            verdict = f"missed: veltrane would need {(1 - r['target'] / r['ratio']) * 100:.0f} % less"
        lines.append(f"{head}: measured {r['ratio']:.2f}× (veltrane {fmt(r['v'])} against {peer}), {verdict}.")
    return "\n".join(lines)


def document(tbl, svg_name, ctx, med=None, closing=""):
    p = ctx.params
    lines = [
        "# Benchmarks",
        "",
        f"Command: `{ctx.command}`, {ctx.repeat} repetitions, systems interleaved within each repetition, "
        f"medians shown ({ctx.minutes:.0f} minutes).",
        "",
        f"Machine: {ctx.machine}; {ctx.cores}.",
        "",
        "Every system uses the same certificates made by the harness (ECDSA P-256 and RSA-2048 server keys, "
        "one P-256 CA), TLS 1.3 with TLS_AES_128_GCM_SHA256 only, on loopback. Negotiated by the load generator: "
        + (", ".join(ctx.suites) or "not recorded") + ".",
        "",
        f"![veltrane relative to the best peer]({svg_name})",
        "",
        tbl,
        "",
        "## Scenarios",
        "",
        f"- S1: iperf3 through the relay ({p['seconds']} s per run, 1 and 8 streams); CPU is the proxy's "
        "user+system time from /proc (its whole process tree) per GB received.",
        "- S2: iperf3 → system as TLS client → system as TLS server → iperf3 -s; CPU of both proxies, both on the "
        "proxy cores. The client side verifies the server's chain and name.",
        f"- S3: wrk over https with keep-alive ({p['conns']} connections, {p['seconds']} s) through the TLS "
        f"terminator to nginx serving a {p['small']}-byte file; CPU of the proxy per request.",
        "- S4: the same with `Connection: close`. A preloaded shim (bench/wrk_shim.c) drops wrk's kept session "
        "before each reconnect so every connection is a full handshake, and counts handshakes and resumptions; "
        "the resumption row lets wrk resume.",
        f"- S5: {p['idle']} connections held open through the proxy to an echo backend, each proven by an echo; "
        "the proxy's PSS and RSS growth (smaps_rollup of its process tree) per connection over the last nine "
        "tenths of them (the first tenth partly reuses memory the process freed at its start). socat is left "
        "out: it forks a process per connection.",
        f"- S6: one connection, {p['round_trips']} round trips of 64 bytes (Python client), through the proxy to "
        "an echo backend; the p50 and p99 added over the direct round trip to the same backend.",
        "",
        "## How each system runs",
        "",
    ]
    for s in ctx.systems:
        lines.append(f"- {s}: {ctx.practice.get(s, '')}")
    lines += ["", "## Handshake counts (S4, all repetitions)", "",
              "| Run | System | Handshakes | Resumed |", "|---|---|---|---|"]
    for mode, name, hs, res in ctx.shim:
        lines.append(f"| {mode} | {name} | {hs:,} | {res:,} |")
    if ctx.notes:
        lines += ["", "## Notes from the run", ""] + [f"- {n}" for n in ctx.notes]
    if med is not None:
        lines += ["", "## The targets, as measured in this run", "", targets(med, ctx)]
    if closing:
        lines += ["", closing.rstrip()]
    lines.append("")
    return "\n".join(lines)


def scaling_table(rows_, limit):
    lines = ["| Side | Connections asked | Held | Descriptors of the relay | KiB PSS per connection | "
             "KiB RSS per connection | PSS before → after (MiB) |",
             "|---|---|---|---|---|---|---|"]
    for role, n, per, before, after, fds in rows_:
        side = "TLS" if role == "terminate" else "plain"
        if per is None:
            lines.append(f"| {side} | {n} | 0 | {fds} | — | — | — |")
            continue
        lines.append(f"| {side} | {n} | {per[2]} | {fds} | {per[0]:.2f} | {per[1]:.2f} | "
                     f"{before[0] / 1024:.1f} → {after[0] / 1024:.1f} |")
    lines.append("")
    lines.append(f"Descriptor limit: {limit} per process.")
    return "\n".join(lines)
