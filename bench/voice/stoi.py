"""Short-time objective intelligibility (STOI) of a processed signal against its clean reference,
as published by Taal, Hendriks, Heusdens and Jensen (2011): 10 kHz signals, silent frames
removed, one-third-octave band envelopes over 384 ms segments, clipped and correlated.
Both signals must be aligned, at 10000 Hz."""
import numpy as np

FS = 10000
FRAME = 256
NFFT = 512
BANDS = 15
MIN_FREQ = 150.0
SEGMENT = 30
BETA = -15.0
DYN_RANGE = 40.0
EPS = np.finfo(np.float64).eps


def _window():
    return np.hanning(FRAME + 2)[1:-1]


def _frames(x, hop):
    count = 1 + (len(x) - FRAME) // hop
    if count < 1:
        return np.zeros((0, FRAME))
    idx = np.arange(FRAME)[None, :] + hop * np.arange(count)[:, None]
    return x[idx]


def _third_octave_matrix():
    f = np.linspace(0, FS, NFFT + 1)[: NFFT // 2 + 1]
    k = np.arange(BANDS, dtype=np.float64)
    low = MIN_FREQ * 2.0 ** ((2 * k - 1) / 6)
    high = MIN_FREQ * 2.0 ** ((2 * k + 1) / 6)
    obm = np.zeros((BANDS, len(f)))
    for i in range(BANDS):
        lo = int(np.argmin((f - low[i]) ** 2))
        hi = int(np.argmin((f - high[i]) ** 2))
        obm[i, lo:hi] = 1.0
    return obm


def _remove_silent_frames(x, y):
    hop = FRAME // 2
    w = _window()
    xf = _frames(x, hop) * w
    yf = _frames(y, hop) * w
    energy = 20 * np.log10(np.linalg.norm(xf, axis=1) + EPS)
    keep = (np.max(energy) - DYN_RANGE - energy) < 0
    xf, yf = xf[keep], yf[keep]
    n = len(xf)
    out_len = (n - 1) * hop + FRAME if n else 0
    xs, ys = np.zeros(out_len), np.zeros(out_len)
    for i in range(n):
        xs[i * hop : i * hop + FRAME] += xf[i]
        ys[i * hop : i * hop + FRAME] += yf[i]
    return xs, ys


def _spectrum(x):
    frames = _frames(x, FRAME // 2) * _window()
    return np.fft.rfft(frames, n=NFFT, axis=1).T  # bins x frames


def stoi(clean, processed):
    clean = np.asarray(clean, dtype=np.float64)
    processed = np.asarray(processed, dtype=np.float64)
    n = min(len(clean), len(processed))
    x, y = _remove_silent_frames(clean[:n], processed[:n])
    xs, ys = _spectrum(x), _spectrum(y)
    if xs.shape[1] < SEGMENT:
        raise ValueError("too little speech for STOI")
    obm = _third_octave_matrix()
    xt = np.sqrt(obm @ np.abs(xs) ** 2)
    yt = np.sqrt(obm @ np.abs(ys) ** 2)
    starts = range(SEGMENT, xt.shape[1] + 1)
    xseg = np.array([xt[:, m - SEGMENT : m] for m in starts])
    yseg = np.array([yt[:, m - SEGMENT : m] for m in starts])
    scale = np.linalg.norm(xseg, axis=2, keepdims=True) / (np.linalg.norm(yseg, axis=2, keepdims=True) + EPS)
    yn = yseg * scale
    yp = np.minimum(yn, xseg * (1 + 10 ** (-BETA / 20)))
    yp = yp - yp.mean(axis=2, keepdims=True)
    xc = xseg - xseg.mean(axis=2, keepdims=True)
    yp = yp / (np.linalg.norm(yp, axis=2, keepdims=True) + EPS)
    xc = xc / (np.linalg.norm(xc, axis=2, keepdims=True) + EPS)
    j, m = xc.shape[0], xc.shape[1]
    return float(np.sum(yp * xc) / (j * m))
