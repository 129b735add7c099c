#!/usr/bin/env python3
"""Writes BENCHMARKS.md, and the README's table of ratios, from one run of the benchmarks.

Usage: benchmarks-md.py RESULTS_DIR BUILD_DIR RUN_INFO_JSON

RESULTS_DIR holds one Google Benchmark JSON file per benchmark program (<program>.json), each
run with --benchmark_repetitions=3. Every figure is the range (min-max) of its three
repetitions; a ratio is taken repetition by repetition (the benchmark's repetition i against its
reference's repetition i) and its range given. RUN_INFO_JSON says what run-benchmarks.sh knows
of the run: commit, command, start and end, load averages.

   or: benchmarks-md.py --check STATED_MD FRESH_MD

--check compares a fresh run's BENCHMARKS.md with the one whose ranges are stated (by default
the committed one, see `make bench-check`): row by row, figure by figure, each fresh figure must
lie within the stated figure's range as both are written, widened by what the stated row says a
fresh run lands within. Each figure out of range is listed with both values; the exit status is
1 if there is any. Rows that say they are not judged are listed and left out.
"""

import json
import os
import re
import sys

# A figure as written: a number, or a range lowest–highest (en dash; either end may be negative).
FIGURE = re.compile(r"(-?\d+(?:\.\d+)?)(?:–(-?\d+(?:\.\d+)?))?")


def table_rows(path):
    """{what: (figure cell, reference cell, within cell)} for every benchmark row of a
    BENCHMARKS.md."""
    rows = {}
    for line in open(path, encoding="utf-8"):
        # The last cell, the command, may hold | itself.
        cells = [c.strip() for c in line.strip().strip("|").split("|", 4)]
        if line.startswith("| ") and len(cells) == 5 and cells[0] != "what":
            rows[cells[0]] = (cells[1], cells[2], cells[3])
    return rows


# What a fresh run lands within, as a row states it: "exact", "±P %", "±P % or ±A" (the larger of
# the two), or "not judged: why".
WITHIN = re.compile(r"±(\d+(?:\.\d+)?) %(?: or ±(\d+(?:\.\d+)?))?")


def tolerance(cell):
    """(share, amount) a figure may move beyond its stated range, or None if not judged."""
    if cell.startswith("not judged"):
        return None
    m = WITHIN.search(cell)
    if not m:
        return (0.0, 0.0)
    return (float(m.group(1)) / 100, float(m.group(2) or 0))


def widened(lo, hi, tol):
    share, amount = tol
    return (lo - max(share * abs(lo), amount), hi + max(share * abs(hi), amount))


def figures(cell):
    """The cell's figures as (low, high, where in the cell)."""
    out = []
    for m in FIGURE.finditer(cell):
        lo = float(m.group(1))
        out.append((lo, float(m.group(2)) if m.group(2) else lo, m.span()))
    return out


def mark(cell, spans):
    """The cell with the given figures between »«."""
    for a, b in sorted(spans, reverse=True):
        cell = cell[:a] + "»" + cell[a:b] + "«" + cell[b:]
    return cell


def made(path):
    """The file's line on how it was made: commit, start, load."""
    text = " ".join(open(path, encoding="utf-8").read().split("\n\n")[1].split())
    return text.split("; this file")[0]


def check(stated_path, fresh_path):
    stated, fresh = table_rows(stated_path), table_rows(fresh_path)
    print(f"stated: {made(stated_path)}\nfresh:  {made(fresh_path)}")
    bad_rows, good_rows = 0, 0
    for what, cells in stated.items():
        if what not in fresh:
            print(f"MISSING  {what}\n  no such row in the fresh run")
            bad_rows += 1
            continue
        tol = tolerance(cells[2])
        if tol is None:
            print("SEEN     " + what + "\n  " + cells[2])
            continue
        problems = []
        for column, s_cell, f_cell in zip(("figure", "reference"), cells[:2], fresh[what][:2]):
            s_figs, f_figs = figures(s_cell), figures(f_cell)
            if len(s_figs) != len(f_figs):
                problems.append(f"  {column}: not the same figures\n    stated {s_cell}\n"
                                f"    fresh  {f_cell}")
                continue
            out = []
            for s_fig, f_fig in zip(s_figs, f_figs):
                lo, hi = widened(s_fig[0], s_fig[1], tol)
                if f_fig[0] < lo - 1e-9 or f_fig[1] > hi + 1e-9:
                    out.append((s_fig, f_fig))
            if out:
                problems.append(f"  {column}, {len(out)} of {len(s_figs)} out of range:\n"
                                f"    stated {mark(s_cell, [s[2] for s, _ in out])}\n"
                                f"    fresh  {mark(f_cell, [f[2] for _, f in out])}")
        if problems:
            bad_rows += 1
            print("OUT      " + what + "\n" + "\n".join(problems))
        else:
            good_rows += 1
            print("IN       " + what)
    for what in fresh:
        if what not in stated:
            print(f"NEW      {what}\n  no such row stated")
    print(f"{good_rows} rows reproduced, {bad_rows} not")
    return 1 if bad_rows else 0


if len(sys.argv) == 4 and sys.argv[1] == "--check":
    sys.exit(check(sys.argv[2], sys.argv[3]))

RESULTS, BUILD, INFO = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

missing = []  # (program, run) that gave no result


def load():
    runs = {}
    for name in sorted(os.listdir(RESULTS)):
        if not name.endswith(".json"):
            continue
        program = name[: -len(".json")]
        try:
            data = json.load(open(os.path.join(RESULTS, name)))
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            runs.setdefault((program, b["run_name"]), []).append(b)
    for reps in runs.values():
        reps.sort(key=lambda b: b.get("repetition_index", 0))
    return runs


RUNS = load()
TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def resolve(program, run):
    """The run's full name: as given, or with the suffixes a benchmark's settings add
    (/iterations:N, /real_time, ...)."""
    if (program, run) in RUNS:
        return run
    longer = sorted(k[1] for k in RUNS if k[0] == program and k[1].startswith(run + "/")
                    and not re.match(r"\d", k[1][len(run) + 1:]))
    return longer[0] if longer else run


def values(program, run, field):
    """Per repetition: a counter, or real_time / cpu_time in seconds."""
    run = resolve(program, run)
    reps = RUNS.get((program, run))
    if not reps:
        missing.append((program, run))
        return []
    out = []
    for b in reps:
        if field in ("real_time", "cpu_time"):
            out.append(b[field] * TIME_SCALE[b["time_unit"]])
        elif field in b:
            out.append(float(b[field]))
    if not out:
        missing.append((program, run + " " + field))
    return out


def rng(vals, fmt="{:.2f}", scale=1.0, unit=""):
    """min–max of the repetitions, one figure when they agree as written."""
    if not vals:
        return "no result"
    lo, hi = fmt.format(min(vals) * scale), fmt.format(max(vals) * scale)
    return (lo if lo == hi else f"{lo}–{hi}") + unit


def x(vals):
    return rng(vals, "{:.2f}", unit="x")


def v(program, run, field, fmt="{:.2f}", scale=1.0, unit=""):
    return rng(values(program, run, field), fmt, scale, unit)


def command(program, runs, env=""):
    path = None
    for dirpath, _, files in os.walk(BUILD):
        if program in files:
            path = os.path.relpath(os.path.join(dirpath, program), ROOT)
            break
    path = path or program
    names = sorted({re.escape(resolve(program, r)) for r in runs})
    pattern = "^(" + "|".join(names) + ")$" if len(names) > 1 else "^" + names[0] + "$"
    pattern = pattern.replace("\\/", "/").replace("\\_", "_").replace("\\:", ":")
    return (f"`{env}{path} --benchmark_filter='{pattern}' --benchmark_repetitions=3 "
            "--benchmark_enable_random_interleaving=true`")


COMMIT = INFO["commit"]


EXACT = "exact"


def within(share_pct, amount=0):
    """A fresh run's figures may lie this far beyond the stated range: share_pct of the figure, or
    amount in its own unit, whichever is more."""
    return f"±{share_pct} %" + (f" or ±{amount}" if amount else "")


def row(what, program, runs, figure, reference="", env="", lands=EXACT):
    bench = ", ".join(f"`{resolve(program, r)}`" for r in runs)
    return (f"| {what} | {figure} | {reference} | {lands} | `{program}` {bench}; "
            f"{command(program, runs, env)} at {COMMIT} |")


HEAD = ("| what | figure (range of 3 runs) | reference, same run | a fresh run lands within | "
        "benchmark; command; commit |")
RULE = "|---|---|---|---|---|"


def table(rows):
    return "\n".join([HEAD, RULE] + rows)


readme_rows = []  # (what, ratio, reference)

# ---------------------------------------------------------------------------------------------
# Latency, simulated time

lat = []
E = "engine_bench"
runs = [f"BM_PhoneToMicLatency/{j}" for j in (0, 10, 30)]
lat.append(row(
    "phone to microphone pipe, jitter 0 / 10 / 30 ms, from the phone's send: p50 / p99 over the "
    "floor; p50 / p99; frames concealed, slot underruns",
    E, runs,
    ", ".join(x(values(E, r, "p50_over_floor")) + " / " + x(values(E, r, "p99_over_floor"))
              for r in runs) + "; " +
    ", ".join(v(E, r, "p50_ms", "{:.1f}") + " / " + v(E, r, "p99_ms", "{:.1f}", unit=" ms")
              for r in runs) + "; " +
    ", ".join(v(E, r, "concealed_frames", "{:.0f}") + " / " + v(E, r, "slot_underruns", "{:.0f}")
              for r in runs),
    "the floor: " + ", ".join(v(E, r, "floor_ms", "{:.1f}", unit=" ms") for r in runs)))
readme_rows.append((
    "a phone's voice into the microphone pipe, p50, simulated time, jitter 0 / 30 ms",
    x(values(E, runs[0], "p50_over_floor")) + " / " + x(values(E, runs[2], "p50_over_floor")),
    "the floor the receive path holds on purpose"))

D = "delay_sim_bench"
druns = [f"BM_FarEndToPhoneLatency/{j}" for j in (0, 10, 30)]
lat.append(row(
    "far end to phone speaker through the real engine and phone client, jitter 0 / 10 / 30 ms, "
    "from the cycle that hands the burst to the speaker pipe (link delay 5 ms): p50 / p99 over "
    "the floor; p50 / p99; the worst p50 over four join phases a quarter frame apart; frames "
    "concealed, dry pulls",
    D, druns,
    ", ".join(x(values(D, r, "p50_over_floor")) + " / " + x(values(D, r, "p99_over_floor"))
              for r in druns) + "; " +
    ", ".join(v(D, r, "p50_ms", "{:.1f}") + " / " + v(D, r, "p99_ms", "{:.1f}", unit=" ms")
              for r in druns) + "; " +
    ", ".join(v(D, r, "p50_worst_join_ms", "{:.1f}", unit=" ms") for r in druns) + "; " +
    ", ".join(v(D, r, "concealed_frames", "{:.0f}") + " / " + v(D, r, "dry_pulls", "{:.0f}")
              for r in druns),
    "the floor: " + ", ".join(v(D, r, "floor_ms", "{:.1f}", unit=" ms") for r in druns)))
readme_rows.append((
    "the meeting's far end onto a phone's speaker, p50, simulated time, jitter 0 / 30 ms, "
    "counted from the speaker pipe",
    x(values(D, druns[0], "p50_over_floor")) + " / " + x(values(D, druns[2], "p50_over_floor")),
    "the same floor for the phone"))

r = "BM_SlotConcealmentBusyTick"
lat.append(row(
    "one phone, a busy machine's tick (every tick 0-2 ms late, about one a second 10-40 ms late; "
    "seeded), 60 s: slot underruns; ticks later than the slot covers; underruns per late tick; "
    "delay spread (p99 - p1); p50; frames concealed",
    E, [r],
    "; ".join([v(E, r, "slot_underruns", "{:.0f}"), v(E, r, "late_ticks", "{:.0f}"),
               v(E, r, "underruns_per_late_tick"), v(E, r, "delay_spread_ms", unit=" ms"),
               v(E, r, "p50_ms", "{:.1f}", unit=" ms"), v(E, r, "concealed_frames", "{:.0f}")])))

# ---------------------------------------------------------------------------------------------
# Jitter buffer

J = "jitter_bench"
jit = []
for loss in (1, 5, 10):
    for jm in (5, 20):
        r = f"BM_JitterLink/loss_pct:{loss}/jitter_ms:{jm}"
        jit.append(row(
            f"{loss} % loss, 0-{jm} ms extra delay: latency; concealed; late; the buffer's target",
            J, [r],
            "; ".join([v(J, r, "latency_ms", "{:.1f}", unit=" ms"),
                       v(J, r, "concealed_pct", unit=" %"), v(J, r, "late_pct", unit=" %"),
                       v(J, r, "jb_target_ms", "{:.0f}", unit=" ms")])))

# ---------------------------------------------------------------------------------------------
# Signal path

sig = []
M = "mixer_bench"
for fam, what in (("BM_MixerBlock", "mixer block: pull, microphone mix, every mix-minus"),
                  ("BM_MixerBlockAfterSilence", "the same after 60 s of silence")):
    runs = [f"{fam}/phones:{p}/frames:{f}" for f in (128, 480) for p in (16, 32)]
    sig.append(row(
        f"{what}; 16 / 32 phones, 128-frame blocks; the same, 480-frame blocks: share of the "
        "block's real time", M, runs,
        "; ".join(" / ".join(v(M, runs[i], "real_time_pct", unit=" %") for i in (k, k + 1))
                  for k in (0, 2)), lands=within(100)))

R = "resampler_bench"
r = "BM_OwnCatmullRomVsReferences"
ips = {n: values(R, r, n + "_msps") for n in ("own", "src_sinc_fastest", "speex_q3", "speex_q5")}
ours = {n: values(R, r, "own_over_" + n) for n in ("src_sinc_fastest", "speex_q3", "speex_q5")}
sig.append(row(
    "resampler (Catmull-Rom), ratio 1.001: output samples per second; SNR at 1 / 4 kHz",
    R, [r],
    rng(ips["own"], "{:.0f}", unit=" M/s") + "; " + v(R, r, "snr_1k_db", "{:.1f}") + " / " +
    v(R, r, "snr_4k_db", "{:.1f}", unit=" dB"),
    "libsamplerate `SRC_SINC_FASTEST` " + rng(ips["src_sinc_fastest"], "{:.1f}", unit=" M/s") +
    ": ours " + x(ours["src_sinc_fastest"]) + "; speexdsp quality 3 / 5: " +
    rng(ips["speex_q3"], "{:.1f}") + " / " + rng(ips["speex_q5"], "{:.1f}", unit=" M/s") +
    ": ours " + x(ours["speex_q3"]) + " / " + x(ours["speex_q5"]) +
    " (medians of interleaved rounds, thread CPU time)", lands=within(5)))
readme_rows.append(("resampler throughput", x(ours["src_sinc_fastest"]),
                    "libsamplerate's fastest sinc"))

S = "receive_stream_bench"
r = "BM_ReceiveStreamPeriod"
sig.append(row(
    "`ReceiveStream`, one 10 ms period: jitter buffer, decode, playout", S, [r],
    v(S, r, "period_us", "{:.1f}", unit=" µs"),
    "bare `opus_decode_float` of the same packets, interleaved " +
    v(S, r, "bare_decode_us", "{:.1f}", unit=" µs") + ": " + x(values(S, r, "ratio")) +
    " (medians of rounds, thread CPU time)", lands=within(10)))

runs = [f"BM_PhonePeriod/{n}" for n in (1, 4, 16, 32)]
sig.append(row(
    "a phone's whole 10 ms period on the desktop: delivery, jitter buffer, decode, mix, encode, "
    "send; 1 / 4 / 16 / 32 phones", E, runs,
    " / ".join(v(E, r, "phone_period_us", "{:.0f}") for r in runs) + " µs per phone",
    "the bare Opus decode and encode, interleaved (medians of rounds, thread CPU time): " +
    " / ".join(x(values(E, r, "ratio")) for r in runs), lands=within(10)))
readme_rows.append(("a phone's whole 10 ms period on the desktop, 32 phones",
                    x(values(E, runs[3], "ratio")), "the bare Opus decode and encode"))

runs = ["BM_MicPipeBlock/1", "BM_MicPipeBlock/32"]
sig.append(row(
    "microphone-pipe callback, 128-frame block (2.67 ms), 1 / 32 phones: share of the period",
    E, runs, " / ".join(v(E, r, "period_fraction", scale=100, unit=" %") for r in runs),
    lands=within(100, 0.01)))

L = "orvane_audio_bench"
runs = ["BM_PlugInWriteAndRead/128", "BM_PlugInWriteAndRead/512", "BM_ServerCycle"]
sig.append(row(
    "the plug-in's write and read of a 128 / 512-frame block; one cycle of the stand-in server",
    L, runs,
    v(L, runs[0], "cpu_time", scale=1e6) + " / " + v(L, runs[1], "cpu_time", scale=1e6) +
    "; " + v(L, runs[2], "cpu_time", scale=1e6, unit=" µs"), lands=within(150)))

W = "wav_reader_bench"
r = "BM_ReadCaptureWav/60"
sig.append(row("reading a 60 s capture file", W, [r],
               v(W, r, "real_time", "{:.2f}", unit=" s") + " for " +
               v(W, r, "samples", "{:.1f}", 1e-6, " M samples"), lands=within(25)))

# ---------------------------------------------------------------------------------------------
# Engine and room

room = []
O = "room_bench"
counts = (1, 8, 16, 24, 32)
runs = [f"BM_EngineTickWithDtlsPhones/{n}" for n in counts]
env = f"ORVANE_ROOM_SECONDS={INFO['room_seconds']} "
secs = INFO["room_seconds"]
room.append(row(
    f"engine tick with 1 / 8 / 16 / 24 / 32 real DTLS phones, engine process on 2 cores, phones "
    f"in a second process on the others, {secs} s: p50 / p99 ms (50 µs buckets to 50 ms; any "
    "figure past 50 ms is the longest tick itself)", O, runs,
    ", ".join(v(O, r, "tick_p50_ms") + " / " + v(O, r, "tick_p99_ms") for r in runs), env=env,
    lands=within(50)))
room.append(row(
    "the same: the longest tick, ms", O, runs,
    ", ".join(v(O, r, "tick_max_ms", "{:.1f}") for r in runs), env=env,
    lands="not judged: the single longest tick, the machine's worst moment in the run"))
room.append(row(
    "the same: ticks past the 10 ms deadline; ticks over 50 ms; mixer-slot ring underruns", O, runs,
    ", ".join(v(O, r, "deadline_misses", "{:.0f}") for r in runs) + "; " +
    ", ".join(v(O, r, "ticks_over_50ms", "{:.0f}") for r in runs) + "; " +
    ", ".join(v(O, r, "ring_underruns", "{:.0f}") for r in runs), env=env,
    lands=within(50, 40)))
room.append(row(
    "the same: engine CPU (share of one core)", O, runs,
    ", ".join(v(O, r, "engine_cpu_pct", "{:.0f}", unit=" %") for r in runs), env=env,
    lands=within(50)))
# One phone's growth is one session's, beside the allocator's own steps (an arena, a stack).
room.append(row(
    "the same: engine resident memory growth with one phone", O, runs[:1],
    v(O, runs[0], "kb_per_phone", "{:.0f}", unit=" kB"), env=env, lands=within(100)))
room.append(row(
    "the same: engine resident memory growth per phone with 8 / 16 / 24 / 32 phones", O, runs[1:],
    ", ".join(v(O, r, "kb_per_phone", "{:.0f}") for r in runs[1:]) + " kB", env=env,
    lands=within(50)))

P = "send_path_bench"
runs = ["BM_TickSendCounts/8", "BM_TickSendCounts/32"]
room.append(row(
    "the tick thread per datagram it sends to 8 / 32 real DTLS phones, 300 ticks: heap "
    "allocations; system calls", P, runs,
    " / ".join(v(P, r, "allocs_per_dgram", "{:.3f}") for r in runs) + "; " +
    " / ".join(v(P, r, "syscalls_per_dgram", "{:.3f}") for r in runs),
    "the queued hand-over it replaced: " +
    " / ".join(v(P, r, "ref_allocs_per_dgram", "{:.2f}") for r in runs) + " allocations; " +
    " / ".join(v(P, r, "ref_syscalls_per_dgram", "{:.2f}") for r in runs) + " system calls",
    lands=within(50)))

C = "client_bench"
cruns = [f"BM_ClientsAgainstOneEngine/{n}" for n in (1, 4, 8, 16, 32)]
room.append(row(
    "phone clients against one engine on this machine, 8 s: engine / phones' underruns at "
    "1 / 4 / 8 / 16 / 32 clients", C, cruns,
    ", ".join(v(C, r, "engine_underruns", "{:.0f}") + " / " + v(C, r, "phone_underruns", "{:.0f}")
              for r in cruns), lands=within(100, 50)))
r = "BM_ClientSendPathPerFrame"
room.append(row(
    "phone send path per 10 ms frame, the worker's CPU time", C, [r],
    v(C, r, "client_us", "{:.0f}", unit=" µs"),
    "a bare Opus encode at the same pace, " + v(C, r, "paced_bare_encode_us", "{:.0f}") +
    " µs: " + x(values(C, r, "ratio")) + " (medians over the frames)", lands=within(100)))

I = "engine_idle_bench"
r = "BM_IdleEngineVsBarePacer"
idle = values(I, r, "pair_ratio_median")
room.append(row(
    "the engine with no phone, started as the application starts it (both pipes at 128-frame "
    "cycles, half a cycle apart, the listener listening, 16 mixer slots): its own threads' "
    "processor time against a bare pacer's, ten alternating 1 s rounds, each side's two waking "
    "threads on the same two processors; beside it the same pipes "
    "started the same way with procedures that do nothing, against the pacer and the engine "
    "against them; the audio I/O threads' wakes per cycle; all the process's threads' wakes per "
    "cycle; ticks per second", I, [r],
    x(idle) + " (median of the rounds' ratios); empty pipes " +
    x(values(I, r, "empty_pipes_over_pacer_median")) + ", the engine " +
    x(values(I, r, "engine_over_empty_pipes_median")) + " them; " +
    v(I, r, "io_wakes_per_cycle", "{:.3f}") + "; " +
    v(I, r, "process_wakes_per_cycle", "{:.3f}") + "; " + v(I, r, "ticks_per_s", "{:.1f}"),
    "two bare threads waking once a cycle and doing nothing, the second at the pipes' phase "
    "apart", lands=within(25)))
room.append(row(
    "the same: processor time of the engine; of the empty pipes; of the pacer", I, [r],
    v(I, r, "engine_core_pct", unit=" %") + "; " + v(I, r, "empty_pipes_core_pct", unit=" %") +
    "; " + v(I, r, "pacer_core_pct", unit=" % of one core"), lands=within(50)))
readme_rows.append(("the engine with no phone", x(idle),
                    "two bare threads waking once a cycle, as its two audio I/O threads do"))

A = "audio_io_bench"
r = "BM_IdlePipes"
room.append(row(
    "both pipes running 128-frame cycles, each with one procedure that writes silence: the "
    "process's CPU, three alternating 2 s rounds", A, [r],
    v(A, r, "core_pct_one_wait", unit=" % of one core"),
    "the same server waiting in 2 ms slices (two wake-ups a cycle), " +
    v(A, r, "core_pct_2ms_slices", unit=" %") + ": " + x(values(A, r, "one_wait_over_slices")),
    lands=within(50)))
readme_rows.append(("the audio I/O threads at rest", x(values(A, r, "one_wait_over_slices")),
                    "the same threads waking twice a cycle"))

# ---------------------------------------------------------------------------------------------
# Link

link = []
T = "dtls_bench"
link.append(row("DTLS handshake on loopback", T, ["BM_Handshake"],
                v(T, "BM_Handshake", "real_time", "{:.2f}", 1e3, " ms"), lands=within(50)))
runs = ["BM_RoundTripDtls/112", "BM_RoundTripDtls/1400"]
pruns = ["BM_RoundTripPlainUdp/112", "BM_RoundTripPlainUdp/1400"]
link.append(row(
    "datagram round trips, 112 / 1400 bytes", T, runs + pruns,
    "DTLS " + " / ".join(v(T, q, "items_per_second", "{:.1f}", 1e-3, "k/s") for q in runs),
    "plain UDP " + " / ".join(v(T, q, "items_per_second", "{:.1f}", 1e-3, "k/s") for q in pruns),
    lands=within(150)))
K = "kp_link_bench"
runs = ["BM_AudioFramePhoneToDesktop", "BM_DecodeHello", "BM_StatusRoundTrip"]
link.append(row(
    "one audio frame phone to desktop through the session; decoding a Hello; a status round trip",
    K, runs, "; ".join(v(K, q, "cpu_time", "{:.0f}", 1e9, " ns") for q in runs),
    lands=within(50)))

F = "dtls_flood_bench"
fl = []


for rate in (100, 340):
    q = (f"BM_HelloFloodFromOneAddress/{rate}/10")
    fl.append(row(
        f"one address resending a ClientHello from 8 ports at {rate}k/s, 10 s: desktop memory "
        "growth", F, [q], v(F, q, "peak_growth_MB", "{:.1f}", unit=" MB"), lands=within(100, 3)))
    fl.append(row(
        f"the same at {rate}k/s: phones let in of those tried", F, [q],
        v(F, q, "phones_in", "{:.0f}") + " of " + v(F, q, "phones_tried", "{:.0f}"),
        lands=within(10)))
    fl.append(row(
        f"the same at {rate}k/s: the slowest phone's connect", F, [q],
        v(F, q, "slowest_connect_ms", "{:.0f}", unit=" ms"), lands=within(100, 20)))
q = ("BM_SelfFloodCostsTheOthers/50/10")
fl.append(row("a phone flooding its own session at 50k/s, 10 s: the other 7 phones' loss", F, [q],
              v(F, q, "others_loss_pct", unit=" %"), lands=within(100, 0.5)))
q = ("BM_SlowPhonesCostTheOthers/4/5")
fl.append(row(
    "4 of 8 phones whose desktop receiver takes 5 ms a datagram: the other 4's echo p99; their "
    "loss", F, [q],
    v(F, q, "others_p99_ms", "{:.1f}", unit=" ms") + "; " + v(F, q, "others_loss_pct", unit=" %"),
    lands=within(25, 0.5)))

# ---------------------------------------------------------------------------------------------

load = INFO["load"]
doc = f"""# Benchmarks

Made by `{INFO['command']}` at commit {COMMIT} on {INFO['started']} ({INFO['minutes']} min),
on a {INFO['cpus']}-core machine with load average {load[0]} at the start and {load[1]} at the
end; this file is rewritten by every such run and is not edited by hand. Each program started
once the rest of the machine was quiet: at most {INFO.get('busiest_start_pct', '?')} % of its
processors busy (waited {INFO.get('quiet_wait_s', '?')} s in all). Each benchmark program runs its
benchmarks three times (`--benchmark_repetitions=3`, repetitions interleaved), and each figure is
the range, lowest-highest, of the three; a ratio is taken run by run against its reference
measured in the same program's same repetition, and its range given. Each row names its
benchmark and the command that repeats it.

Simulated-time figures (the latencies, the jitter buffer's link) come out the same at any load,
and a fresh run gives them exactly. Timings and real-time counts move with the machine: this one
is a virtual machine shared with others. For those, the column "a fresh run lands within" says
how far beyond the stated range a fresh `make bench` on this machine may put each figure of the
row (a share of the figure, or an amount in its own unit, whichever is more): the spread seen
between runs of the same code here. `make bench-check` holds a fresh run to it. A row marked
not judged records one extreme moment, which no rerun repeats.

## Latency, simulated time

The floor is what a receive path holds on purpose: the jitter buffer's target, the decoded
reserve beyond it (30 ms), the frame it is topped up by (10 ms) and one 128-frame block of the
pipe (2.67 ms).

{table(lat)}

## Jitter buffer on a simulated link

60 s of real Opus packets, 5 ms base delay plus uniform extra delay.

{table(jit)}

## Signal path

{table(sig)}

## Engine and room

{table(room)}

## Link

{table(link)}

## Network intake under floods

On loopback; counts and memory, no reference.

{table(fl)}
"""
if missing:
    doc += "\n## Missing results\n\n" + "\n".join(
        f"- `{p}` {r}" for p, r in sorted(set(missing))) + "\n"
open(os.path.join(ROOT, "BENCHMARKS.md"), "w").write(doc)

# The README quotes the ratios only, from the same run.
readme_path = os.path.join(ROOT, "README.md")
readme = open(readme_path).read()
start, end = "<!-- ratios from make bench -->", "<!-- end of ratios -->"
if start in readme and end in readme:
    rows = "\n".join(f"| {w} | {q} | {ref} |" for w, q, ref in readme_rows)
    block = (f"{start}\n| what | ratio (range of 3 runs) | reference, same run |\n|---|---|---|\n"
             f"{rows}\n{end}")
    readme = readme[: readme.index(start)] + block + readme[readme.index(end) + len(end):]
    open(readme_path, "w").write(readme)

if missing:
    print("benchmarks-md: no result for " + ", ".join(f"{p} {r}" for p, r in sorted(set(missing))),
          file=sys.stderr)
    sys.exit(1)
