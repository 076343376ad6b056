(function(){try{var score=0,why=[];function has(s){try{return !!document.querySelector(s);}catch(e){return false;}}
if(window.__uniConfig||has('uni-app,uni-page,uni-view')){score+=5;why.push('uni-app');}
if(window.Taro||has('taro-view-core,taro-text-core')){score+=5;why.push('Taro');}
if(has('[class^="van-"],[class*=" van-"]')){score+=4;why.push('Vant');}
if(has('[class^="nut-"],[class*=" nut-"]')){score+=4;why.push('NutUI');}
if(has('[class^="adm-"],[class*=" adm-"]')){score+=4;why.push('Ant Design Mobile');}
var vp=document.querySelector('meta[name="viewport"]');var c=vp?(vp.getAttribute('content')||''):'';
if(/width\s*=\s*device-width/i.test(c)){score+=2;why.push('viewport');if(/user-scalable\s*=\s*no|maximum-scale\s*=\s*1/i.test(c))score+=1;}
if(has('meta[name="apple-mobile-web-app-capable"]')){score+=2;why.push('apple-mobile-web-app');}
if(window.vConsole||has('#__vconsole')){score+=2;why.push('vConsole');}
if(has('.ant-layout-sider,.el-aside,.el-menu--vertical,.ant-table-thead,.arco-layout-sider')){score-=5;why.push('PC后台特征');}
if(document.body&&document.body.scrollWidth>1100){score-=2;why.push('宽内容');}
return {score:score,why:why.join('/'),ready:document.readyState};}catch(e){return {score:0,why:'probe-error',ready:'error'};}})()
