import textwrap
import threading
import time

import numpy as np
import pytest

import veq_sdk
from conftest import interrupted_run
from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model

RATE = 16000
MiB = 1 << 20
FIELDS = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise", "codec_degradation",
          "packet_loss"]
# The writer's UNet is shaped for a 128-point transform (hop 64); its CRNN takes any transform.
TRANSFORMS = {"observability_unet": (128, 64), "audio_insight_crnn": (512, 160)}


@pytest.fixture(scope="module", params=sorted(TRANSFORMS))
def analysis_model(request, tmp_path_factory):
    variant = request.param
    fft, hop = TRANSFORMS[variant]
    metadata = example_metadata("analysis", example_stft(RATE, fft, hop))
    # A window longer than the file analyzer's five seconds, so that audio left over from an earlier
    # window would show in the next one's scores.
    metadata.max_frames = 7 * RATE // hop
    path = tmp_path_factory.mktemp("analysis") / f"{variant}.veqmodel"
    write_model(str(path), ModelSection(id=f"analysis-{variant}", network=random_network(variant, 5),
                                        metadata=metadata, stack_arena_size=32 * MiB, heap_arena_size=32 * MiB))
    return veq_sdk.Model.from_file(str(path))


@pytest.fixture
def pair(analysis_model):
    collector, analyzer = veq_sdk.analyzer_pair(analysis_model)
    return collector, analyzer, analysis_model.get_optimal_block_size(RATE)


def noise(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 0.1).astype(np.float32)


def scores(result):
    return tuple(getattr(result, f) for f in FIELDS)


def buffer_blocks(collector, audio, block):
    for i in range(0, len(audio), block):
        collector.buffer(audio[i:i + block])


@pytest.fixture(scope="module")
def enrollment_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("enrollment") / "titanet.veqmodel"
    write_model(str(path), ModelSection(id="enrollment-test", network=random_network("titanet"),
                                        metadata=example_metadata("enrollment")))
    return veq_sdk.Model.from_file(str(path))


def test_pair_and_file_analyzer_refuse_other_model_kinds(model_16k, processing_models, enrollment_model,
                                                          analysis_model):
    collector, analyzer = veq_sdk.analyzer_pair(model=analysis_model)
    assert (type(collector), type(analyzer)) == (veq_sdk.Collector, veq_sdk.Analyzer)
    # The kind is refused before anything is built: an enrollment network, which does not build as
    # an analyzer, is refused as Processor and Vad refuse it, not as an invalid file.
    analysis = (veq_sdk.analyzer_pair, veq_sdk.FileAnalyzer)
    refused = [(model_16k, analysis + (veq_sdk.Vad,)), (processing_models["dfn_vad"], analysis + (veq_sdk.Processor,)),
               (enrollment_model, analysis + (veq_sdk.Processor, veq_sdk.Vad))]
    for model, creators in refused:
        for create in creators:
            with pytest.raises(veq_sdk.ModelTypeUnsupportedError):
                create(model)
    for create in (veq_sdk.analyzer_pair, veq_sdk.FileAnalyzer):
        with pytest.raises(TypeError) as info:
            create(None)
        assert info.value.args == ("'None' is not an instance of 'Model'",)
        assert info.value.__notes__ == ["while processing 'model'"]
    for cls in (veq_sdk.Collector, veq_sdk.Analyzer, veq_sdk.AnalysisResult):
        with pytest.raises(TypeError):
            cls()


def refusals(collector, analyzer, block):
    """Which of buffer() and analyze_buffered() raise NotInitializedError now (the buffered block
    changes nothing that is compared afterwards: a reset follows)."""
    refused = []
    for name, call in (("buffer", lambda: collector.buffer(noise(block))), ("analyze", analyzer.analyze_buffered)):
        try:
            call()
        except veq_sdk.NotInitializedError:
            refused.append(name)
    return refused


def test_buffer_and_analysis_agree_on_initialization(pair):
    collector, analyzer, block = pair
    # Each step, then what both refuse: they agree, before any initialize as after a failed one.
    steps = [
        ("fresh pair", lambda: None, ["buffer", "analyze"]),
        ("initialized", lambda: collector.initialize(veq_sdk.ProcessorConfig(RATE, block)), []),
        ("failed re-initialize", lambda: collector.initialize(veq_sdk.ProcessorConfig(4000, block)),
         ["buffer", "analyze"]),
        ("initialized again", lambda: collector.initialize(veq_sdk.ProcessorConfig(RATE, block)), []),
    ]
    for name, step, refused in steps:
        try:
            step()
        except veq_sdk.AudioConfigUnsupportedError:
            pass
        assert refusals(collector, analyzer, block) == refused, name
        analyzer.reset()


def test_collector_analyzer_flow(pair):
    collector, analyzer, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    empty = scores(analyzer.analyze_buffered())  # nothing buffered yet: the all-zero window
    buffer_blocks(collector, noise(40 * block), block)
    first = scores(analyzer.analyze_buffered())
    assert first != empty
    assert scores(analyzer.analyze_buffered()) == first  # same window until more is buffered

    analyzer.reset()
    assert scores(analyzer.analyze_buffered()) == empty  # scored as zeros until the collector acts
    buffer_blocks(collector, noise(40 * block), block)
    assert scores(analyzer.analyze_buffered()) == first  # the reset dropped the earlier audio

    with pytest.raises(veq_sdk.AudioConfigMismatchError):
        collector.buffer(noise(block + 1))
    with pytest.raises(veq_sdk.AudioConfigUnsupportedError):
        collector.initialize(config=veq_sdk.ProcessorConfig(4000, block))
    with pytest.raises(veq_sdk.NotInitializedError):  # from the core: the failed call unconfigured it
        collector.buffer(noise(block))
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block, True))
    collector.buffer(noise(block // 2))


def test_analysis_result_fields_and_repr(pair):
    collector, analyzer, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    buffer_blocks(collector, noise(20 * block, seed=3), block)
    result = analyzer.analyze_buffered()
    text = repr(result)
    assert text.startswith("AnalysisResult(") and text.endswith(")")
    pairs = [p.split("=") for p in text[len("AnalysisResult("):-1].split(", ")]
    assert [name for name, _ in pairs] == FIELDS
    for (name, value), got in zip(pairs, scores(result)):
        assert isinstance(got, float)
        assert float(np.float32(value)) == got  # the property widens the stored f32
        # shortest text that reads back to the same f32, never an exponent
        assert value == np.format_float_positional(np.float32(got), unique=True, trim="-")
    with pytest.raises(AttributeError):
        result.risk_score = 0.5
    assert veq_sdk.AnalysisResult.noise.__doc__.endswith("Range: 0.0 to 1.0")


def test_terminate_session_stops_analysis_not_buffering(pair):
    collector, analyzer, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    assert analyzer.terminate_session() is None
    deadline = time.monotonic() + 10
    while True:  # the telemetry thread ends the session asynchronously
        try:
            analyzer.analyze_buffered()
        except veq_sdk.ProcessingNotAllowedError:
            break
        assert time.monotonic() < deadline, "session never ended"
        time.sleep(0.01)
    collector.buffer(noise(block))
    analyzer.reset()
    with pytest.raises(veq_sdk.ProcessingNotAllowedError):
        analyzer.analyze_buffered()


def views(audio):
    """The same samples as `audio`, as a reversed view and as every second sample of a larger array."""
    wide = np.zeros(2 * len(audio), np.float32)
    wide[::2] = audio
    reversed_base = audio[::-1].copy()
    # A view at an odd byte offset: contiguous but not on a float boundary, so it is read via a copy.
    raw = bytearray(1 + audio.nbytes)
    raw[1:] = audio.tobytes()
    misaligned = np.frombuffer(raw, dtype=np.float32, offset=1, count=audio.size)
    return [reversed_base[::-1], wide[::2], misaligned]


def test_strided_input_reads_like_contiguous_and_is_never_written(pair, analysis_model):
    collector, analyzer, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    audio = noise(30 * block, seed=7)
    buffer_blocks(collector, audio, block)
    want = scores(analyzer.analyze_buffered())
    for view in views(audio):
        before = view.copy()
        analyzer.reset()
        buffer_blocks(collector, view, block)
        assert scores(analyzer.analyze_buffered()) == want
        np.testing.assert_array_equal(view, before)

    file_analyzer = veq_sdk.FileAnalyzer(analysis_model)
    long_audio = noise(7 * RATE, seed=8)
    want = [scores(r) for r in file_analyzer.analyze(long_audio, RATE, RATE)]
    for view in views(long_audio):
        view.flags.writeable = False  # read-only arrays are accepted
        assert [scores(r) for r in file_analyzer.analyze(view, RATE, step_samples=RATE)] == want
        np.testing.assert_array_equal(view, long_audio)


@pytest.mark.parametrize("value", [
    np.zeros(160, np.float64), np.zeros((1, 160), np.float32), np.zeros(160, np.int16), np.zeros(160, ">f4"),
    np.float32(0.0), np.zeros((), np.float32), [0.0] * 160,
])
def test_audio_arguments_are_never_cast(pair, analysis_model, value):
    collector, _, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    with pytest.raises(TypeError) as info:
        collector.buffer(value)
    assert info.value.__notes__ == ["while processing 'buffer'"]
    with pytest.raises(TypeError) as info:
        veq_sdk.FileAnalyzer(analysis_model).analyze(value, RATE)
    assert info.value.__notes__ == ["while processing 'audio'"]


@pytest.mark.parametrize("seconds, step, windows", [
    (12, None, 2), (12, RATE, 8), (3, None, 1), (5, None, 1), (5 + 1 / RATE, None, 1), (0, None, 1),
])
def test_file_analyzer_window_count(analysis_model, seconds, step, windows):
    results = veq_sdk.FileAnalyzer(analysis_model).analyze(noise(round(seconds * RATE)), RATE, step)
    assert len(results) == windows
    assert all(type(r) is veq_sdk.AnalysisResult for r in results)


def test_file_analyzer_windows_are_independent_and_zero_padded(analysis_model):
    f = veq_sdk.FileAnalyzer(analysis_model)
    audio = noise(12 * RATE, seed=11)
    first, second = (scores(r) for r in f.analyze(audio, RATE))
    assert first != second
    assert [scores(r) for r in f.analyze(audio[5 * RATE:], RATE)] == [second]  # windows start from a reset
    # a short buffer is padded with zeros up to the window
    padded = np.concatenate([audio[:3 * RATE], np.zeros(2 * RATE, np.float32)])
    assert [scores(r) for r in f.analyze(audio[:3 * RATE], RATE)] == [scores(r) for r in f.analyze(padded, RATE)]
    # each call configures the collector for its own rate
    assert len(f.analyze(noise(12 * 8000), 8000)) == 2
    assert [scores(r) for r in f.analyze(audio, RATE)] == [first, second]


def test_file_analyzer_argument_and_configuration_errors(analysis_model):
    f = veq_sdk.FileAnalyzer(model=analysis_model)
    audio = noise(RATE)
    window = 5 * RATE
    # (samples, arguments, the cause noted beside the fixed message); each is refused before any window
    refusals = [
        (RATE, {"sample_rate": 0}, "sample rate 0 Hz is outside 8000-192000 Hz"),
        (RATE, {"sample_rate": RATE, "step_samples": 0}, "step_samples is 0: windows must advance by at least one sample"),
        (RATE, {"sample_rate": 4000}, "sample rate 4000 Hz is outside 8000-192000 Hz"),
        (60 * RATE, {"sample_rate": RATE, "step_samples": 1},
         "step_samples=1 over 960000 samples gives 880001 windows; at most 100000 are analyzed in one call"),
        (window + 100000, {"sample_rate": RATE, "step_samples": 1},
         "step_samples=1 over 180000 samples gives 100001 windows; at most 100000 are analyzed in one call"),
    ]
    for samples, kwargs, cause in refusals:
        with pytest.raises(veq_sdk.AudioConfigUnsupportedError) as info:
            f.analyze(np.zeros(samples, np.float32), **kwargs)
        assert str(info.value) == "Audio configuration (sample_rate, block_size) is not supported by the model"
        assert info.value.__notes__ == [cause]
    for kwargs, name in (({"sample_rate": -1}, "sample_rate"), ({"sample_rate": 1 << 32}, "sample_rate"),
                         ({"sample_rate": RATE, "step_samples": -1}, "step_samples")):
        with pytest.raises(OverflowError) as info:
            f.analyze(audio, **kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError, match=r"^FileAnalyzer\.analyze\(\) missing 1 required positional argument"):
        f.analyze(audio)
    assert len(f.analyze(audio, RATE)) == 1  # usable after the failures
    assert veq_sdk.FileAnalyzer.analyze.__text_signature__ == "($self, audio, sample_rate, step_samples=None)"
    assert veq_sdk.analyzer_pair.__text_signature__ == "(model)"


def test_file_analyzer_keeps_its_borrow_with_the_interpreter_lock_released(analysis_model):
    f = veq_sdk.FileAnalyzer(analysis_model)
    audio = noise(6 * RATE)

    def analyze_once_admitted():
        while True:
            try:
                return f.analyze(audio, RATE, 1600)
            except RuntimeError:  # the probe below held the borrow at that moment
                pass

    long_run = threading.Thread(target=analyze_once_admitted)
    long_run.start()
    refused = False
    try:
        while long_run.is_alive() and not refused:
            try:
                f.analyze(np.zeros(0, np.float32), RATE)
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused = True
    finally:
        long_run.join()
    assert refused


def test_borrow_conflicts(pair, hooks):
    collector, analyzer, block = pair
    collector.initialize(veq_sdk.ProcessorConfig(RATE, block))
    for obj, call, message in ((collector, lambda: collector.buffer(noise(block)), "Already borrowed"),
                               (analyzer, analyzer.reset, "Already mutably borrowed")):
        t = threading.Thread(target=hooks._hold_borrow, args=(obj, 0.5, True))
        t.start()
        time.sleep(0.1)
        try:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                call()
        finally:
            t.join()
        call()



def test_ctrl_c_ends_a_long_file_analysis(tmp_path):
    # About 60000 windows: a quarter of an hour of analysis, which Ctrl-C must end at once.
    code = textwrap.dedent(f"""
        import numpy as np, veq_sdk
        from veqtools.veqmodel import ModelSection, example_metadata, example_stft, random_network, write_model
        path = {str(tmp_path / "a.veqmodel")!r}
        write_model(path, ModelSection(id="a", network=random_network("audio_insight_crnn"),
                                       metadata=example_metadata("analysis", example_stft(16000, 512, 160))))
        f = veq_sdk.FileAnalyzer(veq_sdk.Model.from_file(path))
        try:
            print("analyzing", flush=True)
            f.analyze(np.zeros(600 * 16000, np.float32), 16000, 160)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print(len(f.analyze(np.zeros(16000, np.float32), 16000)))  # the object stays usable
    """)
    status, out, err = interrupted_run(code, "analyzing")
    assert status == 0, err
    assert out == "interrupted\n1\n"
