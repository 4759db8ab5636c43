#!/usr/bin/env python3
"""Writes a catalogue answer of the model service: N models with V variants each, wrapped in
the service envelope, every field filled as the service fills it (Chinese names and
descriptions, some counters null), deterministic for a given seed.

  bench/gen_catalogue.py --models 10000 --variants 10 --out /tmp/catalogue.json

10000 models x 10 variants come to about 40 MB.
"""
import argparse
import json
import random
import sys

FAMILIES = [
    ("yolov6", "目标检测"), ("yolov8", "目标检测"), ("resnet", "图像分类"),
    ("mobilenet_v3", "图像分类"), ("deeplab_v3", "语义分割"), ("whisper", "语音识别"),
    ("Qwen2.5-VL", "多模态大模型"), ("llama3.2", "大语言模型"), ("sam2", "图像分割"),
    ("real_esrgan", "超分辨率"), ("hrnet_pose", "姿态估计"), ("ppocr_v4", "文字识别"),
]
SIZES = ["n", "s", "m", "l", "x", "-0.5B", "-1.5B", "-3B-Instruct (392x392)", "-7B"]
PRECISIONS = [(1, "fp16"), (2, "int8"), (3, "w4a16"), (4, "w8a16"), (5, "fp32"), (6, "int16")]
SOCS = [(11, "Qualcomm QCS8550"), (12, "Qualcomm QCS6490"), (13, "Qualcomm QCS8250"),
        (14, "Qualcomm SA8295P"), (15, "Qualcomm QCS9075"), (16, "Rockchip RK3588"),
        (17, "MediaTek Genio 1200")]
BACKENDS = [(21, "qnn2.23"), (22, "qnn2.36"), (23, "snpe2.23"), (24, "tflite2.16"),
            (25, "onnxruntime1.18"), (26, "rknn2.1")]
DEVICES = [(31, "Velmo Edge Box A1"), (32, "Velmo AIBox 6490"), (33, "Velmo Dev Kit 8550"),
           (34, "Velmo Car Unit 8295")]
DOMAINS = [(41, "Computer Vision", "计算机视觉"), (42, "Speech", "语音"),
           (43, "Natural Language", "自然语言处理"), (44, "Multimodal", "多模态"),
           (45, "Industrial", "工业质检"), (46, "Smart City", "智慧城市")]
WORDS = ("fast accurate model optimised for edge devices with quantisation aware training "
         "and calibrated on public data sets for real time inference at low power").split()
ZH = "轻量级高精度模型针对边缘设备优化支持量化感知训练在公开数据集上校准实现低功耗实时推理"


def counter(rng):
    # The service leaves counters null for variants nobody has looked at yet.
    return None if rng.random() < 0.2 else rng.randrange(0, 250000)


def variant(rng, model_id, ref_id):
    backend, precision, soc, device = (rng.choice(BACKENDS), rng.choice(PRECISIONS),
                                       rng.choice(SOCS), rng.choice(DEVICES))
    return {
        "backend_id": backend[0], "backend_name": backend[1],
        "device_id": device[0], "device_name": device[1],
        "download_count": counter(rng), "model_id": model_id,
        "performance_reference_id": ref_id,
        "precision_id": precision[0], "precision_name": precision[1],
        "soc_id": soc[0], "soc_name": soc[1], "view_count": counter(rng),
    }


def model(rng, i, variants):
    family, family_zh = FAMILIES[i % len(FAMILIES)]
    name = f"{family}{rng.choice(SIZES)}-{i:05d}"
    model_id = 100000 + i
    domains = rng.sample(DOMAINS, rng.randint(1, 3))
    return {
        "id": model_id,
        "model_name": name,
        "model_name_zh": f"{family_zh}模型{i:05d}",
        "model_domains": [{"id": d[0], "name": d[1], "name_zh": d[2]} for d in domains],
        "model_type_subclass_id": 500 + i % 40,
        "model_type_subclass_name": f"{family} subclass {i % 40}",
        "model_type_subclass_name_zh": f"{family_zh}子类{i % 40}",
        "model_type_id": 600 + i % 12,
        "model_type_name": family.split("-")[0],
        "model_type_name_zh": family_zh,
        "description": " ".join(rng.choice(WORDS) for _ in range(60)),
        "description_zh": "".join(rng.choice(ZH) for _ in range(120)),
        "developing": rng.random() < 0.1,
        "update_time": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d} {i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}",
        "performance_reference_info": [variant(rng, model_id, model_id * 100 + v)
                                       for v in range(variants)],
        "is_llm": family in ("Qwen2.5-VL", "llama3.2", "whisper"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=10000)
    parser.add_argument("--variants", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default="-")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    page = {"pages": 1, "total": args.models,
            "models": [model(rng, i, args.variants) for i in range(args.models)]}
    text = json.dumps({"code": 200, "message": "", "data": page}, ensure_ascii=False,
                      separators=(",", ":")).encode()
    if args.out == "-":
        sys.stdout.buffer.write(text)
    else:
        with open(args.out, "wb") as f:
            f.write(text)


if __name__ == "__main__":
    main()
