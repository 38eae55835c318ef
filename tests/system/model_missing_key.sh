#!/usr/bin/env bash
# Without VLM_API_KEY for the built-in model service, or with a VLM_EXTRA_BODY that is no JSON
# object, kestova stops right after the banner, before any WeChat login: one failure line naming
# the variable, the Enter prompt, exit status 0.
set -euo pipefail
kestova="$KESTOVA_BUILD/app/kestova"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() { echo "FAIL: $*"; echo "--- output:"; cat "$out"; exit 1; }

for key_setting in unset empty; do
  if [ "$key_setting" = unset ]; then
    env -u VLM_API_KEY -u VLM_BASE_URL -u DISPLAY timeout 20 "$kestova" </dev/null >"$out" 2>&1 && rc=0 || rc=$?
  else
    env -u DISPLAY VLM_API_KEY= VLM_BASE_URL= timeout 20 "$kestova" </dev/null >"$out" 2>&1 && rc=0 || rc=$?
  fi
  [ "$rc" -eq 0 ] || fail "exit status $rc with VLM_API_KEY $key_setting"
  stamp='^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] '
  [ "$(wc -l <"$out")" -eq 3 ] || fail "expected three lines and the prompt"
  sed -n 1p "$out" | grep -Eq "${stamp}【Mobrel】Kestova$" || fail "banner"
  sed -n 2p "$out" | grep -Eq "${stamp}\[失败\] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序$" \
    || fail "missing-key line"
  sed -n 3p "$out" | grep -Fq '设置方法：在终端中执行 export VLM_API_KEY="你的 API Key"' || fail "the line that shows how to set the key"
  [ "$(tail -n 1 "$out")" = "按回车退出…" ] || fail "Enter prompt at the end"
done

# A base URL without its scheme stops it in the same place, with the fixed form, before any request.
env -u DISPLAY VLM_API_KEY=k VLM_BASE_URL=dashscope.aliyuncs.com/compatible-mode/v1 timeout 20 "$kestova" </dev/null \
  >"$out" 2>&1 && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc without a scheme"
[ "$(wc -l <"$out")" -eq 2 ] || fail "expected two lines and the prompt without a scheme"
sed -n 2p "$out" | grep -Fq "请写成 https://dashscope.aliyuncs.com/compatible-mode/v1" || fail "no-scheme line"

# A VLM_EXTRA_BODY that is no JSON object stops it in the same place, without quoting the value.
env -u DISPLAY VLM_API_KEY=k VLM_EXTRA_BODY='["sk-extra-secret"]' timeout 20 "$kestova" </dev/null >"$out" 2>&1 \
  && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc with a bad VLM_EXTRA_BODY"
[ "$(wc -l <"$out")" -eq 2 ] || fail "expected two lines and the prompt for a bad VLM_EXTRA_BODY"
sed -n 2p "$out" | grep -Eq "\[失败\] 环境变量 VLM_EXTRA_BODY 必须是 JSON 对象" || fail "extra-body line"
if grep -q 'sk-extra-secret' "$out"; then fail "the value of VLM_EXTRA_BODY stands in the output"; fi

# The built-in address is stored masked, never as plain text in the program.
if grep -q 'dashscope' "$kestova"; then
  echo "FAIL: the built-in model address stands in plain text in $kestova"
  exit 1
fi
echo "model_missing_key: ok"
