"""Competing talkers and sung voices of the 48 kHz mixtures (veqtools.talkers)."""

import numpy as np
import pytest

from veqtools import mixtures as mx
from veqtools import mixtures48 as m48
from veqtools import talkers as tk

RATE = 48000
# Each fixture language speaks one pure tone, so the spectrum of a mixture tells who talks in it.
TONES = {"en": 500.0, "da": 1500.0, "fi": 3000.0}


def tone_corpus(path, voices):
    t = np.arange(RATE) / RATE
    clips = [(0.5 * np.sin(2 * np.pi * TONES[tk.language_of(v)] * t) * 32767).astype(np.int16) for v in voices]
    mx.save_corpus(str(path), clips, voices, RATE)
    return mx.Corpus(str(path))


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    d = tmp_path_factory.mktemp("talkers")
    target = tone_corpus(d / "target.npz", ["en-us+m1", "en+f2"])
    pool = tk.TalkerPool([tone_corpus(d / "talkers.npz", ["da+m3", "fi+f1", "en-gb+m2", "da+f2"])])
    return target, pool


def band_db(x, f):
    spec = np.abs(np.fft.rfft(x)) ** 2
    freqs = np.fft.rfftfreq(x.size, 1 / RATE)
    return 10 * np.log10(spec[np.abs(freqs - f) < 40].sum() / spec.sum() + 1e-20)


@pytest.mark.parametrize("voice, language", [
    ("en-us+m3", "en"), ("da+klatt4", "da"), ("es-419+f1", "es"), ("klettres/de", "de"),
    ("tuxpaint/pt_BR", "pt"), ("festvox-ru/nsh", "ru"), ("fillets/m", "cs"), ("flite:awb", "en"),
    ("high:en-gb-x-rp+f1", "en"), ("shout:da+m3", "da"), ("singer:alto", ""),
])
def test_language_of_corpus_voices(voice, language):
    assert tk.language_of(voice) == language


@pytest.mark.parametrize("voice", ["flite:slt", "flite:kal16", "hedgewars/Default", "megaglest-data/x",
                                   "festvox-kallpc16k", "festival/us1", "mb-en1"])
def test_a_reserved_source_cannot_enter_a_talker_pool(tmp_path, voice):
    t = (0.3 * np.sin(np.arange(RATE) / 7) * 32767).astype(np.int16)
    mx.save_corpus(str(tmp_path / "c.npz"), [t, t], ["da+m3", voice], RATE)
    with pytest.raises(ValueError, match="reserved"):
        tk.TalkerPool([mx.Corpus(str(tmp_path / "c.npz"))])


@pytest.mark.parametrize("voice", ["festvox-ru/nsh", "flite:awb", "flite:rms", "da+m3", "klettres/sl"])
def test_the_sources_training_uses_are_accepted(voice):
    assert tk.check_voice(voice) == voice


@pytest.mark.parametrize("kind, snr", [("talker", 3.0), ("talker", 10.0), ("babble", 0.0), ("babble", 15.0)])
def test_bench_talkers_avoid_the_targets_language_at_the_asked_snr(corpora, kind, snr):
    target, pool = corpora
    for seed in range(4):
        noisy, clean, nz = tk.bench_mixture(np.random.default_rng(seed), 2 * RATE, target, pool, kind, snr, -26.0)
        active = clean[np.abs(clean) > 1e-3]
        assert 20 * np.log10(mx.rms(active) / mx.rms(nz)) == pytest.approx(snr, abs=0.05)
        assert band_db(nz, TONES["en"]) < -40  # no English talker over an English target
        assert max(band_db(nz, TONES["da"]), band_db(nz, TONES["fi"])) > -6
        np.testing.assert_allclose(noisy, clean + nz, atol=1e-6)


def test_a_lead_in_is_competing_speech_alone(corpora):
    target, pool = corpora
    noisy, clean, nz = tk.bench_mixture(np.random.default_rng(3), 3 * RATE, target, pool, "babble", 5.0, -26.0,
                                        lead_in=1.5)
    lead = int(1.5 * RATE)
    assert not clean[:lead].any()
    assert mx.rms(nz[:lead]) > 0.3 * mx.rms(nz)
    assert np.abs(clean[lead:]).max() > 0


def test_training_mixtures_draw_every_kind_with_talkers_at_their_snr(corpora):
    target, pool = corpora
    aug = m48.Augment(p_reverb=0, p_eq=0, p_speech_band=0, p_chain_band=0, p_clip=0)
    mix = tk.TalkerMix(pool, p_under=0.0, single_snr=(3.0, 10.0))
    seen = {}
    for seed in range(60):
        info = {}
        noisy, clean, vad = tk.mixture(np.random.default_rng(seed), 2 * RATE, m48.Source([target]), mix, aug, info)
        seen[info["kind"]] = seen.get(info["kind"], 0) + 1
        assert noisy.shape == clean.shape == (2 * RATE,) and vad.shape == (2 * RATE // m48.HOP,)
        if info["kind"] in ("talker", "babble") and np.any(clean):
            nz = noisy - clean
            assert band_db(nz, TONES["en"]) < -40
            if info["kind"] == "talker":
                snr = 20 * np.log10(mx.rms(clean[np.abs(clean) > 1e-3 * np.abs(clean).max()]) / mx.rms(nz))
                assert 3.0 - 0.05 <= snr <= 10.0 + 0.05
        if info["kind"] == "clean":
            np.testing.assert_array_equal(noisy, clean)
    assert set(seen) == {"talker", "babble", "noise", "clean"}, seen


def test_expressive_targets_are_clean_only_at_their_own_share(corpora, tmp_path):
    target, pool = corpora
    mix = tk.TalkerMix(pool, expressive=[target], p_clean_expressive=0.5)
    aug = m48.Augment(p_noise_only=0.0, p_clean=0.0)
    kinds = []
    for seed in range(80):
        info = {}
        tk.mixture(np.random.default_rng(seed), RATE, m48.Source([target]), mix, aug, info)
        kinds.append(info["kind"])
    assert 0.3 < kinds.count("clean") / len(kinds) < 0.7


def test_mixtures_repeat_from_their_seed(corpora):
    target, pool = corpora
    mix = tk.TalkerMix(pool)
    a = tk.mixture(np.random.default_rng(9), RATE, m48.Source([target]), mix)
    b = tk.mixture(np.random.default_rng(9), RATE, m48.Source([target]), mix)
    c = tk.mixture(np.random.default_rng(10), RATE, m48.Source([target]), mix)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    assert not np.array_equal(a[0], c[0])


def f0_track(x):
    out = []
    for i in range(0, x.size - 2048, 1024):
        f = x[i:i + 2048]
        if mx.rms(f) < 0.05 * np.abs(x).max():
            continue
        c = np.correlate(f, f, "full")[2047:]
        lo, hi = RATE // 600, RATE // 100
        out.append(RATE / (lo + np.argmax(c[lo:hi])))
    return np.array(out)


@pytest.mark.parametrize("voice", sorted(tk.PITCH))
def test_the_singer_holds_notes_in_its_range_below_20_khz(voice):
    x = tk.singer(np.random.default_rng(5), 4 * RATE, voice)
    lo, hi = tk.PITCH[voice]
    f0 = f0_track(x)
    assert f0.size > 50
    inside = np.mean((f0 > lo * 0.9) & (f0 < hi * 1.1))
    assert inside > 0.9, np.percentile(f0, [5, 50, 95])
    spec = np.abs(np.fft.rfft(x)) ** 2
    top = spec[np.fft.rfftfreq(x.size, 1 / RATE) > 20500].sum() / spec.sum()
    assert 10 * np.log10(top + 1e-20) < -60 and np.abs(x).max() == pytest.approx(0.9, abs=1e-3)
    np.testing.assert_array_equal(x, tk.singer(np.random.default_rng(5), 4 * RATE, voice))


def summary_of(babble, hum, voice_db):
    return {"real": {"m": {"babble": {"si_snr_i": babble}, "hum": {"si_snr_i": hum},
                           "clean_level": {"singer:alto": voice_db, "klettres/de": 0.1}}}}


@pytest.mark.parametrize("candidate, holds, why", [
    (summary_of(1.0, 5.0, -0.5), True, ""),
    (summary_of(0.5, 5.0, -0.5), False, "babble"),           # babble must rise, not stay
    (summary_of(1.0, 4.7, -0.5), False, "hum"),              # a kind more than 0.2 dB down
    (summary_of(1.0, 4.85, -0.5), True, ""),                 # within 0.2 dB is no fall
    (summary_of(1.0, 5.0, -1.2), False, "singer:alto"),      # a voice cut on clean input
    (summary_of(1.0, 5.0, +1.2), False, "singer:alto"),      # or raised
    ({"synth": summary_of(1.0, 5.0, 0.0)["real"]}, False, "real"),  # a set the candidate was not scored on
])
def test_ship_rule(candidate, holds, why):
    from veqtools.bench import talkers as bench
    fails = bench.ship_rule(candidate, summary_of(0.5, 5.0, -8.0), "m", "m")
    assert (not fails) == holds, fails
    assert not fails or any(why in f for f in fails)


@pytest.mark.parametrize("split, per_kind", [
    ("dev", {"babble": 24, "talker": 12, "other": 4}),   # the first sets stay as they were scored
    ("test", {"babble": 24, "talker": 12, "other": 4}),
    ("dev2", {"babble": 16, "talker": 16, "other": 16}),  # enough clips per kind to resolve 0.2 dB
    ("test2", {"babble": 16, "talker": 16, "other": 16}),
])
def test_bench_splits_clips_per_kind_and_snr(split, per_kind):
    from collections import Counter
    from veqtools.bench import talkers as bench
    specs = bench.noisy_specs(split)
    kinds = Counter(k for k, _, _ in specs)
    assert set(kinds) == set(bench.KINDS)
    for kind, n in kinds.items():
        assert n == per_kind.get(kind, per_kind["other"]), kind
        snrs = Counter(s for k, s, _ in specs if k == kind)
        assert len(set(snrs.values())) == 1 and len(snrs) == 4, (kind, snrs)  # every SNR equally
    babble_leads = [lead for k, _, lead in specs if k == "babble"]
    assert sum(babble_leads) * 2 == len(babble_leads)  # half the babble clips with a lead-in


@pytest.mark.parametrize("second, first", [("dev2", "dev"), ("test2", "test")])
def test_second_draws_are_new_noisy_clips_and_the_same_clean_ones(corpora, second, first):
    from veqtools.bench import talkers as bench
    target, pool = corpora

    def seeds(split, n):
        return {bench.SEED_BASE[(split, s)] + i for s in ("real", "synth") for i in range(n)}

    used = seeds(first, len(bench.noisy_specs(first)))
    used |= {bench.SEED_BASE[(first, s)] + k for s in ("real", "synth") for k in (500_000,)}
    used |= {bench.SEED_BASE[(first, s)] + 600_000 + i for s in ("real", "synth") for i in range(len(target))}
    every_split = set().union(*(seeds(sp, len(bench.noisy_specs(sp))) for sp in bench.SPLITS if sp != second))
    mine = seeds(second, len(bench.noisy_specs(second)))
    assert not mine & used and not mine & every_split
    assert bench.SPLITS[second][0] == first  # the same sources
    data = {"real": target, "synth": target, "pool": pool}
    assert bench.clean_specs(data, second, 3) == bench.clean_specs(data, first, 3)
    for s, i, _ in bench.clean_specs(data, second, 3):
        np.testing.assert_array_equal(bench.make_clean(data, second, s, i), bench.make_clean(data, first, s, i))
