(function(){var s=window[__STORE__];__CLEAR__var d=JSON.parse(__ITEMS__);var n=0;for(var k in d){s.setItem(k,String(d[k]));n++;}return n;})()
