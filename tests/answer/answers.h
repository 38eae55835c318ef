// Answers as vision models write them for exam screenshots: Markdown with LaTeX math and code.
#pragma once

#include <string>
#include <vector>

namespace kestova::testing {

// A physics and a sequence answer, math in every delimiter models use.
inline const std::string MATH_ANSWER = R"md(### 解答

**答案：**C

**分析：** 小球从高 $h$ 处自由下落，由机械能守恒：
$$mgh=\frac{1}{2}mv^2$$
解得 \(v=\sqrt{2gh}\)。代入 $h=5\,\text{m}$、$g=10\,\text{m/s}^2$：

\[
v=\sqrt{2\times10\times5}=10\ \text{m/s}
\]

**第(2)问：** 数列满足 $a_1=1$，$a_{n+1}=2a_n+1$，则 $a_n+1=2^{n}$，故 $a_n=2^n-1$，前 $n$ 项和
$$S_n=\sum_{k=1}^{n}(2^k-1)=2^{n+1}-n-2$$

- 当 $x\to0$ 时，$\lim_{x\to0}\frac{\sin x}{x}=1$；
- 分段函数 $f(x)=\begin{cases}x^2, & x\geq 0\\ -x, & x<0\end{cases}$；
- 夹角 $\angle ABC=60^\circ$，$\because AB\perp BC$，$\therefore S=\frac{1}{2}ab\sin C$。

矩阵 $A=\begin{pmatrix}1&2\\3&4\end{pmatrix}$ 的行列式为 $\det A=-2$。
)md";

// A Java answer whose code holds every character Markdown treats specially.
inline const std::string JAVA_ANSWER = R"md(**答案：**见下方代码。

思路：用泛型类 `Box<T>` 保存元素，MAX_SIZE 为容量上限，用 \_count 记录数量。时间复杂度 $O(n\log n)$。

```java
import java.util.*;

public class Box<T extends Comparable<T>> {
    private static final int MAX_SIZE = 1_000;
    private final List<T> items = new ArrayList<>();
    private int item_count = 0; // a_b_c *not* emphasis

    /** Adds x; throws when full. Cost: $1 per call, \n is not a newline here. */
    public void add(T x) {
        if (item_count >= MAX_SIZE) throw new IllegalStateException("full: " + MAX_SIZE);
        items.add(x);
        item_count++;
    }

    public T max() {
        return Collections.max(items); // **bold?** __init__ $x$ \frac{1}{2}
    }
}
```

调用 `box.add(3)` 后 item_count 为 1。
)md";

// A Python answer with dunder methods, *args and a regular expression.
inline const std::string PYTHON_ANSWER = R"md(答案如下：

```python
import re

class Matrix:
    def __init__(self, rows, *args, **kwargs):
        self._rows = rows  # 2 * 3 = 6, price $5
        self.__secret = r"\d+\.\d*"

    def __repr__(self):
        return f"Matrix({self._rows!r})"

def parse_line(line: str) -> list[int]:
    return [int(x) for x in re.findall(r"-?\d+", line)]
```

说明：`__init__` 是构造方法，__repr__ 用于打印；`*args` 收集多余参数。

    # 缩进代码块里的 snake_case 也不能动
    total_sum = a_b * c_d

复杂度为 \(O(n^2)\)。
)md";

// A C++ answer in a tilde fence, inside a list item.
inline const std::string LIST_ANSWER = R"md(1. 先读入数据：
   ~~~cpp
   std::vector<int> v(n); // v_i = a_i * 2
   for (auto& x : v) std::cin >> x;
   ~~~
2. 再求和，答案为 $\sum v_i$。
)md";

inline const std::vector<std::string> CODE_ANSWERS = {JAVA_ANSWER, PYTHON_ANSWER, LIST_ANSWER};

}  // namespace kestova::testing
